/*
 * Text from the port box is turned into a device name, checked, and reduced to an identity by
 * which two spellings of one port compare equal. A name takes one of three routes, in the same
 * order in check_port and port_identity: an rfc2217 address, a COM name on Windows, or a path in
 * the file system. PortClaims compares identities rather than names, so a port cannot be claimed
 * twice under different spellings.
 */
#include "workspace/port_choice.h"

#include "workspace/port_settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quorben::workspace {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kRfc2217 = "rfc2217://";

// The size check must come first, because std::equal reads as many characters of `text` as the
// prefix has. The casts are needed because std::tolower is undefined for negative char values.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Splits at the last colon, so a host may contain colons itself. The whole rest must be a number
// from 1 to 65535: "host:4000" passes, while ":4000", "host:" and "host:4000x" fail.
bool valid_address(std::string_view rest) {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view port = rest.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    return ec == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

#ifdef _WIN32
// "COM3" for "COM3", "com3" and "\\.\COM3"; empty for any other name.
std::string com_name(std::string_view port) {
    // The number is parsed and written anew, so "com03" also comes out as "COM3".
    if (starts_with_nocase(port, "\\\\.\\")) port.remove_prefix(4);
    if (!starts_with_nocase(port, "COM") || port.size() < 4) return {};
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(port.data() + 3, port.data() + port.size(), n);
    if (ec != std::errc{} || end != port.data() + port.size() || n < 1 || n > 255) return {};
    return fmt::format("COM{}", n);
}
#endif
} // namespace

std::vector<PortEntry> port_entries(const std::vector<zantool::serial::PortInfo>& ports) {
    std::vector<PortEntry> out;
    out.reserve(ports.size());
    for (const auto& p : ports) {
        std::string label = p.device;
        std::string about = p.product;
        // With both parts known a label reads "/dev/ttyUSB0  (CP2102, S/N 0001)"; with neither it
        // is the bare device.
        if (!p.serial_number.empty()) about += (about.empty() ? "" : ", ") + ("S/N " + p.serial_number);
        if (!about.empty()) label += "  (" + about + ")";
        out.push_back({p.device, std::move(label)});
    }
    return out;
}

std::string port_from_box_text(std::string_view text, const std::vector<PortEntry>& entries) {
    // Text that equals a label gives that entry's device; anything else is taken as a port the
    // operator typed.
    const std::string trimmed = trim_port_name(text);
    for (const auto& e : entries)
        if (e.label == trimmed) return e.device;
    return trimmed;
}

// Addresses are sorted out first, since they are no path or COM name. Only their form is checked;
// no connection is tried.
PortProblem check_port(const std::string& port) {
    if (port.empty()) return PortProblem::Empty;
    if (starts_with_nocase(port, kRfc2217))
        return valid_address(std::string_view(port).substr(kRfc2217.size())) ? PortProblem::None
                                                                             : PortProblem::BadAddress;
#ifdef _WIN32
    // A COM port is a device name of the system, not a file.
    const std::string com = com_name(port);
    if (com.empty()) return PortProblem::NotADevice;
    wchar_t target[MAX_PATH];
    const std::wstring name(com.begin(), com.end());
    return ::QueryDosDeviceW(name.c_str(), target, MAX_PATH) != 0 ? PortProblem::None : PortProblem::NoSuchDevice;
#else
    std::error_code ec;
    // fs::status follows symbolic links, so a link to a serial device is judged by the device.
    // Passing `ec` turns a failed lookup into a result instead of an exception.
    const fs::file_status st = fs::status(port, ec);
    if (ec || !fs::exists(st)) return PortProblem::NoSuchDevice;
    return fs::is_character_file(st) ? PortProblem::None : PortProblem::NotADevice;
#endif
}

std::string describe(PortProblem problem, const std::string& port) {
    switch (problem) {
        case PortProblem::None:
            return {};
        case PortProblem::Empty:
            return "no port chosen";
        case PortProblem::NoSuchDevice:
            return fmt::format("no port {}", port);
        case PortProblem::NotADevice:
            return fmt::format("{} is not a serial port", port);
        case PortProblem::BadAddress:
            return fmt::format("{}: give rfc2217://host:port", port);
    }
    return {};
}

// The prefixes keep the kinds apart, so an address can never equal a device number or a plain
// name.
std::string port_identity(const std::string& port) {
    if (starts_with_nocase(port, kRfc2217)) {
        std::string k = port;
        std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
        return "net:" + k;
    }
#ifdef _WIN32
    if (const std::string com = com_name(port); !com.empty()) return "com:" + com;
#endif
    struct stat st {};
    // A path that cannot be looked up, such as an unplugged device, falls back to its name and can
    // still be claimed.
    if (::stat(port.c_str(), &st) != 0) return "name:" + port;
    // The device number is used, not the inode, so two nodes or links for one device give the same
    // identity.
    if (S_ISCHR(st.st_mode)) return fmt::format("chr:{}", st.st_rdev);
    return fmt::format("file:{}:{}", st.st_dev, st.st_ino);
}

// Returns the seat that already holds the port, or nothing when the claim succeeds. A seat's own
// claim is no obstacle: it may claim again or move to another port, which replaces its old claim.
// A refused claim leaves the old one in place.
std::optional<PortSeat> PortClaims::claim(const PortSeat& seat, const std::string& port) {
    const std::string k = port_identity(port);
    for (const auto& [other, held] : held_)
        if (other != seat && held == k) return other;
    held_[seat] = k;
    return std::nullopt;
}

// Works by seat alone, so a claim can be given up even after its device has gone and its identity
// would come out differently.
void PortClaims::release(const PortSeat& seat) { held_.erase(seat); }

} // namespace quorben::workspace
