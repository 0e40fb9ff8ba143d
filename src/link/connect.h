// Bringing a chip up to speed: connect, start the stub, raise the baud rate.
// The engine's connection steps and the chip information tools take the same
// step here, so both say the same when a chip cannot run the stub or keep up.
#pragma once

#include "link/loader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zantool {

// Every ROM syncs at this rate; the stub then raises it.
inline constexpr std::uint32_t kSyncBaud = 115200;

// A line for the operator while the link starts: what could not be done and
// what the link goes on with instead.
using LinkWarning = std::function<void(const std::string&)>;

// Starts the stub on a connected loader unless it runs one already, the chip
// is in secure download mode or the caller disabled it (a warning each), then
// raises the baud rate to `baud` when the port is not at it (a warning when
// the ROM cannot). Returns the loader to go on with; throws what the link
// throws when the stub does not start or the chip is lost at the new rate.
[[nodiscard]] std::unique_ptr<Loader> start_stub_and_raise_baud(std::unique_ptr<Loader> loader, std::uint32_t baud,
                                                                const LinkWarning& warn);

struct ConnectRequest {
    std::string port;
    std::uint32_t baud = kSyncBaud; // the rate after the stub starts
    std::string mode = "default_reset";
    int attempts = 7;
    std::string expected_model; // catalogue model ("ZAN50R2"); empty: whatever answers
};

// Opens the port at kSyncBaud and connects whatever chip answers (up to
// `attempts` resets; NoChipError naming the last failure), refuses one that
// is not the expected model with WrongChipError ("this is a ZAN7100, not a
// ZAN50-R2") before anything is uploaded, then start_stub_and_raise_baud.
// Throws serial::PortError when the port cannot be opened or is lost.
[[nodiscard]] std::unique_ptr<Loader> connect_and_start_stub(const ConnectRequest& request, const LinkWarning& warn);

} // namespace zantool
