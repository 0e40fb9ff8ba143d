// What the parts of the write step share: the options a driver sets, the spot
// that names where a failure happened, and the port's services (link, job
// log, stop flag, progress) that the plan, the writer, the verifier and the
// finisher use.
#pragma once

#include "config/my_logger.h"
#include "engine/my_param.h"
#include "link/loader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorben::engine {

// Where the write step is, so that the error which ends it can say so.
struct WriteSpot {
    std::string phase;
    std::optional<std::uint32_t> address;
};

// What the flash must hold over an image's place: its MD5 (lower-case hex) over `size` bytes.
struct FlashExpectation {
    std::string md5;
    std::size_t size = 0;
};

struct WriteOptions {
    bool encrypted = false;         // the chip encrypts the blocks with the key it holds
    bool verify = true;             // read-back MD5 when the settings ask for it
    bool may_skip_unchanged = true; // images the flash already holds may be skipped
    // Where the flash holds what the chip made of the bytes sent (it encrypts
    // them), the read-back MD5 is compared with this instead of the image's
    // own; verify may be off then. Called with the image's index, path and offset.
    std::function<FlashExpectation(std::size_t, const std::string&, std::uint32_t)> expected_flash;
    // The second generation's way of writing: the file-offset line, byte
    // counts and speed per image, the stub's finish after each image, and
    // without the stub an image off the sector grid sent from its sector
    // start behind 0xFF bytes.
    bool second_generation = false;
};

// The port's side of one write step (worker thread only).
struct WriteStep {
    zantool::Loader& loader;
    const MyParam& param;
    const WriteOptions& options;
    std::string_view chip;
    WriteSpot& spot;
    config::Logger& logger;
    std::function<void(std::string_view)> log; // the job log
    std::function<bool()> stopped;
    std::function<void(std::uint64_t)> add_progress;

    void at(std::string phase, std::optional<std::uint32_t> address) { spot = {std::move(phase), address}; }
};

// An image's path as the job log shows it.
std::string display_name(std::string path);

} // namespace quorben::engine
