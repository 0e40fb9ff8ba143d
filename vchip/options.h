// The virtual chip's command line. Scripts outside the test suite rely on
// these option names; keep them stable.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vchip {

enum class FaultKind {
    Drop,
    Corrupt,
    StallAfter,
    VanishAfter,
    BadMd5,
    NoStub,
    SlowErase,
    NoBaudChange,
    EfuseVanishAfter,
    EfuseReadFailAfter,
    LoseSecurityInfo,
    EfuseRemovedAfter,
};

struct FaultSpec {
    FaultKind kind{};
    double rate = 0; // drop, corrupt
    // stall-after, vanish-after: bytes; slow-erase: ms per sector;
    // efuse-vanish-after: program commands; efuse-read-fail-after: reads.
    std::uint64_t count = 0;
};

struct Options {
    std::string model;
    bool pty = false;
    std::string rfc2217; // "HOST:PORT" when serving RFC 2217
    std::filesystem::path state_dir;
    std::optional<std::array<std::uint8_t, 6>> mac;
    std::optional<std::uint32_t> flash_id;
    std::optional<std::uint64_t> flash_size;
    std::optional<double> crystal_mhz;
    std::string boot_log = "firmware running\r\n";
    bool download_disabled = false;
    bool secure_download_mode = false;
    bool bad_mac_crc = false;
    bool already_secured = false;
    bool programmed = false;
    bool pace = true;
    std::string flash_timing = "fast"; // "fast" or "datasheet" (nor_flash.h, FlashTiming)
    std::vector<FaultSpec> faults;
    std::uint64_t seed = 1;
    std::filesystem::path control;
};

// Throws std::invalid_argument with a readable message for bad values.
[[nodiscard]] FaultSpec parse_fault(const std::string& text);
[[nodiscard]] std::array<std::uint8_t, 6> parse_mac(const std::string& text);
[[nodiscard]] std::uint64_t parse_size(const std::string& text); // "4MB", "512KB", "16M", plain bytes

// Returns the options, or the exit code when the program should stop now
// (help printed, or a usage error reported on standard error).
struct ParseResult {
    std::optional<Options> options;
    int exit_code = 0;
};
[[nodiscard]] ParseResult parse_options(int argc, char** argv);

} // namespace vchip
