// The three jobs of the chip information page, without a window: Chip Info,
// Read Flash and Read Efuse. The panel runs each on a worker thread of its
// own; quorben-cli runs them as chip-info, read-flash and read-efuse. Each
// reports line by line and returns what it found; every failure is thrown
// (the caller shows it), and the port is closed when an action returns.
#pragma once

#include "tools/chip_link.h"
#include "tools/tool_report.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorben::tools {

struct ActionSetup {
    ConnectOptions connect;
    // Set by an owner that goes away: a running read ends early.
    const std::atomic<bool>* abandon = nullptr;
};

// ---- Chip Info -----------------------------------------------------------------

// What a second-generation chip's eFuses say about its security.
struct SecuritySummary {
    bool flash_encryption = false;
    bool secure_boot = false;
    bool download_disabled = false;
    bool secure_download_mode = false;
};

struct ChipFacts {
    std::string chip_name; // "ZAN50-R2"
    std::string description;
    std::vector<std::string> features;
    std::uint32_t crystal_mhz = 0;
    std::string mac; // twelve lower-case hex digits
    FlashIdentity flash;
    std::optional<SecuritySummary> security; // second generation, when asked for
};

// Nothing when no chip was reached or it is in secure download mode (both
// reported as error lines).
[[nodiscard]] std::optional<ChipFacts> chip_info_action(const ActionSetup& setup, ToolReport& report,
                                                        bool with_security = false);

// ---- Read Flash ----------------------------------------------------------------

struct ReadRegion {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

enum class RegionProblem { None, BadAddress, BadSize, ZeroSize, BeyondAddressSpace };

struct ParsedRegion {
    ReadRegion region;
    RegionProblem problem = RegionProblem::None;
};

// Base-16 texts as the operator types them ("0x1000", "1000", " 0X1_000 ").
ParsedRegion parse_read_region(std::string_view address_text, std::string_view size_text);

// The region is beyond the end of the chip's flash (or of what the 32-bit
// address field reaches): the caller's input is wrong, not the chip.
class RegionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ReadFlashRequest {
    std::string address_text;
    std::string size_text;
    // Where the dump goes; empty: ./flash_dump/<MAC>_<address>_<size>_<time>.bin
    // (that folder must exist). An explicit path gets its folders created.
    std::filesystem::path out;
};

struct ReadFlashResult {
    std::filesystem::path file;
    ReadRegion region;
    std::string mac;
    std::string md5; // of the dump, as the chip computed it
    double seconds = 0;
};

// Nothing when the texts do not parse or no chip was reached (reported).
// Throws RegionError for a region past the flash end.
[[nodiscard]] std::optional<ReadFlashResult> read_flash_action(const ActionSetup& setup,
                                                               const ReadFlashRequest& request, ToolReport& report);

// "Read {:d} bytes at {:#010x} in {:.1f} seconds{}..."
std::string read_pass_text(std::uint64_t bytes, std::uint32_t address, double seconds);

// ---- Read Efuse ----------------------------------------------------------------

struct ReadEfuseRequest {
    // Empty: ./efuse_dump/<MAC>_<time>.txt (that folder must exist).
    std::filesystem::path out;
    // The panel keeps a summary that failed, with the failure's text, in the
    // file and goes on; the command line wants no file then.
    bool keep_failed_summary = true;
    // No file at all: the summary is only returned (quorben-cli without --out).
    bool write_file = true;
    // The bytes of the key blocks too (quorben-cli --show-keys); otherwise a
    // key block says only whether a key is there. Its file is then the
    // owner's alone (0600).
    bool show_keys = false;
};

struct ReadEfuseResult {
    std::string mac;
    std::filesystem::path file; // empty when no file was written
    std::string summary;
    std::optional<std::string> failure; // what the eFuse library threw
};

// Nothing when no chip was reached ("sync device fail ..." reported).
[[nodiscard]] std::optional<ReadEfuseResult> read_efuse_action(const ActionSetup& setup,
                                                               const ReadEfuseRequest& request, ToolReport& report);

} // namespace quorben::tools
