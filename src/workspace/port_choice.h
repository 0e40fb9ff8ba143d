// The port box without a window: the entries it lists (device, USB
// description, serial number), the port a box text names, whether that port
// can be used, and which panel of the process holds which port.
#pragma once

#include "link/serial/transport.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorben::workspace {

struct PortEntry {
    std::string device; // what a job opens
    std::string label;  // what the list shows: the device, then its USB description and serial number
};
std::vector<PortEntry> port_entries(const std::vector<zantool::serial::PortInfo>& ports);

// The port a box text names: the device of a listed entry whose label it is,
// otherwise the text without surrounding blanks and line ends (a typed path
// or rfc2217://host:port).
std::string port_from_box_text(std::string_view text, const std::vector<PortEntry>& entries);

enum class PortProblem {
    None,
    Empty,        // the box names nothing
    NoSuchDevice, // a path that does not exist
    NotADevice,   // exists but is no character device (a folder, a file)
    BadAddress,   // rfc2217:// without host:port
};
// A check made before a start; a port that exists but is busy is found when
// the job opens it (its state and message say so).
PortProblem check_port(const std::string& port);
std::string describe(PortProblem problem, const std::string& port);

// What a port name stands for, so one port is never driven under two names:
// a device by its device number (a symlink such as /dev/serial/by-id/...,
// "/./" or a second device node all give the same), a regular file by its
// inode, a network port by its lower-cased text. A name that cannot be
// resolved stands for itself (opening it will say why it fails).
std::string port_identity(const std::string& port);

// One port panel of the process: its page ("spi", "hspi", "multi") and number.
// Port 1 of SPIDownload and port 1 of HSPIDownload are two seats.
struct PortSeat {
    std::string page;
    int num = 0;
    auto operator<=>(const PortSeat&) const = default;
};

// Which port panel of this process uses which port while its job runs, so
// that two panels, on one page or on two, never drive one chip. Names are
// compared by port_identity.
class PortClaims {
public:
    // The seat that holds `port` already (not `seat` itself), or nothing
    // after `seat` has claimed it.
    std::optional<PortSeat> claim(const PortSeat& seat, const std::string& port);
    void release(const PortSeat& seat);

private:
    std::map<PortSeat, std::string> held_; // seat -> port_identity
};

} // namespace quorben::workspace
