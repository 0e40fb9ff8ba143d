/*
 * Connects to a chip and reads its identity for the actions, turning the link library's results
 * into report lines. get_zan() comes first, as the other steps need the Loader it returns;
 * flash_init() attaches the flash, and report_flash_identity() queries and reports it. Expected
 * connection failures become an error line and a null Link, so callers must test the Link before
 * using it.
 */
#include "tools/chip_link.h"

#include "engine/console.h"
#include "link/chips.h"
#include "link/connect.h"
#include "link/efuse/chip_state.h"
#include "link/efuse/efuse_tables.h"
#include "link/loader.h"
#include "link/serial/transport.h"

#include <fmt/format.h>

namespace quorben::tools {

namespace {

using zantool::serial::PortErrorKind;

// A port that could not be opened is reported as the system said it; one
// that went away while connecting is a failed connection.
bool lost_while_open(PortErrorKind kind) { return kind == PortErrorKind::Gone || kind == PortErrorKind::Io; }

} // namespace

std::optional<std::uint64_t> FlashIdentity::size_bytes() const {
    if (!size_text) return std::nullopt;
    return zantool::flash_size_bytes(*size_text);
}

Link get_zan(const ConnectOptions& options, ToolReport& report) {
    report.line(LineLevel::Info, "chip sync ...");
    // Called once, so the port and rate come from a single snapshot even if the operator changes
    // them while connecting.
    const PortChoice choice = options.port_choice();
    zantool::ConnectRequest request;
    request.port = choice.port;
    request.baud = choice.baud;
    request.mode = options.reset_mode;
    request.attempts = options.attempts;
    request.expected_model = options.expected_model;
    // Just these three exception types are handled here; others pass to the caller.
    try {
        return zantool::connect_and_start_stub(
            request, [&report](const std::string& warning) { report.line(LineLevel::Error, warning); });
    } catch (const zantool::serial::PortError& e) {
        report.line(LineLevel::Error,
                    lost_while_open(e.kind()) ? fmt::format("failed to connect: {}", e.what()) : std::string(e.what()));
    } catch (const zantool::NoChipError& e) {
        // No boot loader answered (or an unknown chip did): the reason first,
        // then the verdict.
        report.line(LineLevel::Info, e.what());
        report.line(LineLevel::Error, "chip sync fail");
    } catch (const zantool::WrongChipError& e) {
        report.line(LineLevel::Error, fmt::format("failed to connect: {}", e.what()));
    }
    return nullptr;
}

void flash_init(zantool::Loader& link) {
    // Only chips whose eFuses hold the SPI pads (ZAN50) attach the flash from them.
    if (link.secure_download_mode || zanefuse::find_field(link.chip().id, "SPI_PAD_CONFIG_CLK") == nullptr) {
        engine::console_line("Enabling default SPI flash mode...");
        link.flash_spi_attach(0);
        return;
    }
    const std::array<int, 5> pins = zanefuse::get_chip_spi_pads(link);
    // A zero word selects the same default attach as the early return above, so the message
    // follows the word and not the pins.
    const std::uint32_t word = zantool::Loader::pins_to_attach_value(pins);
    if (word != 0)
        engine::console_line(
            fmt::format("Attaching flash from eFuses' SPI pads configuration(CLK:{}, Q:{}, D:{}, HD:{}, CS:{})...",
                        pins[0], pins[1], pins[2], pins[3], pins[4]));
    else
        engine::console_line("Enabling default SPI flash mode...");
    link.flash_spi_attach(word);
}

// An id of 0x1640ef splits into maker ef, type 40 and capacity 16, reported as "Manufacturer: ef"
// and "Device: 4016".
FlashIdentity report_flash_identity(zantool::Loader& link, ToolReport& report) {
    FlashIdentity id;
    id.id = link.flash_id();
    report.line(LineLevel::Info, fmt::format("Manufacturer: {:02x}", id.manufacturer()));
    report.line(LineLevel::Info, fmt::format("Device: {:02x}{:02x}", id.memory_type(), id.capacity()));
    id.status = link.read_status(3);
    // The width of 4 is a minimum: a status with its third byte set prints more digits, such as
    // 0x20000.
    report.line(LineLevel::Info, fmt::format("Status value: 0x{:04x}", id.status));
    // An unlisted capacity leaves size_text unset; the line then says "Unknown" and size_bytes()
    // returns nothing.
    if (const auto size = link.DETECTED_FLASH_SIZES(id.capacity())) id.size_text = std::string(*size);
    report.line(LineLevel::Info, fmt::format("Detected flash size: {}", id.size_text.value_or("Unknown")));
    return id;
}

std::string mac_text(zantool::Loader& link) { return zantool::to_hex(link.read_mac("BASE_MAC")); }

} // namespace quorben::tools
