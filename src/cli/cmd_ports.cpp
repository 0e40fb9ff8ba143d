// quorben-cli ports: the serial ports the system knows, with their USB identity.
#include "cli/command_registry.h"
#include "cli/exit_codes.h"
#include "cli/output.h"
#include "link/serial/transport.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace quorben::cli {
namespace {

// A negative id means that the port has no USB identity. Ids are padded to four hex digits: 0x12
// and 0xab give 0012:00ab.
std::string vid_pid(const zantool::serial::PortInfo& p) {
    if (p.usb_vid < 0 || p.usb_pid < 0) return "-";
    return fmt::format("{:04x}:{:04x}", p.usb_vid, p.usb_pid);
}

int run_ports_list(bool json) {
    std::vector<zantool::serial::PortInfo> ports;
    try {
        ports = zantool::serial::list_ports();
    } catch (const std::exception& e) {
        error_line(std::string("quorben-cli: cannot list serial ports: ") + e.what());
        return kExitJobFailed;
    }
    // With no ports the loop prints nothing and the status is still success; only a failed listing
    // counts as a failure.
    for (const auto& p : ports) {
        // JSON gives null for a missing vendor id and leaves empty texts empty, while the table
        // shows dashes to keep its columns filled. The column widths are minimums: a long name
        // pushes the rest to the right and is not cut.
        if (json)
            report_line(
                nlohmann::json{{"device", p.device},
                               {"vid_pid", p.usb_vid < 0 ? nlohmann::json(nullptr) : nlohmann::json(vid_pid(p))},
                               {"product", p.product},
                               {"serial", p.serial_number}}
                    .dump());
        else
            report_line(fmt::format("{:<24} {:<10} {:<32} {}", p.device, vid_pid(p),
                                    p.product.empty() ? "-" : p.product,
                                    p.serial_number.empty() ? "-" : p.serial_number));
    }
    return kExitOk;
}

CommandRunner setup_ports(CLI::App& app) {
    // On the heap because the parser writes the flag after this function has returned.
    auto json = std::make_shared<bool>(false);
    CLI::App* cmd = app.add_subcommand("ports", "List serial ports: device, vid:pid, product, serial number");
    cmd->add_flag("--json", *json, "One JSON object per port");
    return [json] { return run_ports_list(*json); };
}

} // namespace
QUORBEN_CLI_COMMAND(ports, setup_ports);
} // namespace quorben::cli
