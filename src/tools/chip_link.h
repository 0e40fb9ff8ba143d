// The connect step of the chip information actions and what they read from
// every chip: the base MAC, the flash attach and the flash identity.
#pragma once

#include "link/connect.h"
#include "tools/tool_report.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorben::tools {

inline constexpr std::uint32_t kSyncBaud = zantool::kSyncBaud;

// The port and rate an action uses; read when it connects, so the operator
// may change them while another action runs.
struct PortChoice {
    std::string port;
    std::uint32_t baud = kSyncBaud;
};

struct ConnectOptions {
    std::function<PortChoice()> port_choice;
    // Catalogue model the caller expects ("ZAN50R2"); empty: whatever answers.
    std::string expected_model;
    std::string reset_mode = "default_reset";
    int attempts = 7;
};

// The link of one action. Its port is closed when it goes, whatever the
// action's outcome.
using Link = std::unique_ptr<zantool::Loader>;

// get_zan: the link library's connect-and-start-stub step on the chosen
// port, its warnings as error lines. Returns nothing (after an error line)
// when no chip, or one of another model, could be reached.
[[nodiscard]] Link get_zan(const ConnectOptions& options, ToolReport& report);

// flash_init: attaches the flash, on the pins the eFuses give (ZAN50) or
// the default ones.
void flash_init(zantool::Loader& link);

struct FlashIdentity {
    std::uint32_t id = 0;     // maker in bits 0-7, type 8-15, capacity 16-23
    std::uint32_t status = 0; // three status bytes
    std::optional<std::string> size_text;
    std::uint8_t manufacturer() const { return static_cast<std::uint8_t>(id & 0xFF); }
    std::uint8_t memory_type() const { return static_cast<std::uint8_t>((id >> 8) & 0xFF); }
    std::uint8_t capacity() const { return static_cast<std::uint8_t>((id >> 16) & 0xFF); }
    // Size in bytes when the capacity is known.
    std::optional<std::uint64_t> size_bytes() const;
};

// Reads the identity and reports its lines ("Manufacturer: ..." to
// "Detected flash size: ...").
FlashIdentity report_flash_identity(zantool::Loader& link, ToolReport& report);

// Twelve lower-case hex digits of the base MAC, no separators.
std::string mac_text(zantool::Loader& link);

} // namespace quorben::tools
