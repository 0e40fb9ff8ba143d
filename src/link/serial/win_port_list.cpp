// The serial ports of a Windows machine: SetupAPI's COM-port interfaces, with
// the USB product text, IDs and serial number of each; then any port of the
// system's SERIALCOMM list that SetupAPI did not name (virtual ports, Wine).
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <windows.h>
// After windows.h:
#include <devpropdef.h>
#include <setupapi.h>

#include "link/serial/transport.h"

namespace zantool::serial {
namespace {

// {86E0D1E0-8089-11D0-9CE4-08003E301F73}, spelled here so no GUID library is needed.
const GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
// DEVPKEY_Device_BusReportedDeviceDesc: the product string the USB device reports.
const DEVPROPKEY kBusReportedDesc = {{0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    // The first call only measures: with an explicit length the count leaves out a terminator, so
    // the string comes out at exactly the UTF-8 size. A failed call returns 0 and ends as an empty
    // string.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring registry_property(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD property) {
    // The zeroed buffer and a size given as one wchar_t less keep the last element zero, so the
    // text is terminated even when the stored data is not. A value that does not fit makes the
    // call fail and reads as empty, like a missing property.
    wchar_t buf[512] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &dev, property, &type, reinterpret_cast<BYTE*>(buf),
                                             sizeof buf - sizeof(wchar_t), nullptr))
        return {};
    // Conversion stops at the first zero, so a multi-string property such as SPDRP_HARDWAREID
    // yields only its first entry.
    return buf;
}

std::wstring bus_reported_description(HDEVINFO set, SP_DEVINFO_DATA& dev) {
    wchar_t buf[512] = {};
    DEVPROPTYPE type = 0;
    if (!::SetupDiGetDevicePropertyW(set, &dev, &kBusReportedDesc, &type, reinterpret_cast<BYTE*>(buf),
                                     sizeof buf - sizeof(wchar_t), nullptr, 0) ||
        type != DEVPROP_TYPE_STRING)
        return {};
    return buf;
}

// Reads the COM name from the PortName value in the device's hardware key. Any failure or a value
// that is not REG_SZ gives an empty name, which add_setupapi_ports takes as a reason to skip the
// device.
std::wstring port_name(HDEVINFO set, SP_DEVINFO_DATA& dev) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // SetupDiOpenDevRegKey reports failure with INVALID_HANDLE_VALUE, not with a null key.
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t buf[64] = {};
    DWORD size = sizeof buf - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    ::RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_SZ ? std::wstring(buf) : std::wstring();
}

// Reads the four characters after the tag as hexadecimal: "VID_" in "USB\VID_1A86&PID_7523" gives
// 0x1A86, which is 6790. A missing tag, fewer than four characters after it, or text that stoi
// rejects gives -1.
int hex_after(const std::string& text, const std::string& tag) {
    const std::size_t at = text.find(tag);
    if (at == std::string::npos || at + tag.size() + 4 > text.size()) return -1;
    try {
        return std::stoi(text.substr(at + tag.size(), 4), nullptr, 16);
    } catch (...) {
        return -1;
    }
}

// "USB\VID_1A86&PID_7523\5&2A3B&0&2" has no serial number (the last part has
// '&'); "USB\VID_0403&PID_6001\A50285BI" and "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000" have one.
std::string serial_from_instance(const std::string& id) {
    // The upper-case copy serves only the prefix tests; the serial number is cut from id, so its
    // case is kept.
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper.rfind("FTDIBUS\\", 0) == 0) {
        const std::size_t plus = id.rfind('+');
        const std::size_t slash = id.rfind('\\');
        if (plus != std::string::npos && slash != std::string::npos && slash > plus) {
            // For "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000" this takes what lies between the last
            // plus and the last backslash, "A50285BIA", and the next step makes it "A50285BI". A
            // serial of just "A" stays whole.
            std::string serial = id.substr(plus + 1, slash - plus - 1);
            // FTDI's driver adds the channel letter.
            if (serial.size() > 1 && serial.back() == 'A') serial.pop_back();
            return serial;
        }
        return {};
    }
    if (upper.rfind("USB\\", 0) != 0) return {};
    const std::size_t slash = id.rfind('\\');
    if (slash == std::string::npos) return {};
    std::string last = id.substr(slash + 1);
    return last.find('&') == std::string::npos ? last : std::string();
}

// COM2 before COM10.
bool port_order(const PortInfo& a, const PortInfo& b) {
    // Gives 10 for "COM10" and -1 for a name with no digits or with other characters after "COM",
    // such as "COM1X".
    auto number = [](const std::string& d) {
        if (d.size() > 3 && (d.rfind("COM", 0) == 0))
            return std::all_of(d.begin() + 3, d.end(), [](unsigned char c) { return std::isdigit(c); })
                       ? std::stol(d.substr(3))
                       : -1L;
        return -1L;
    };
    // Numbered ports come first, by value, and the rest follow by text. Equal numbers compare
    // false both ways, as the strict ordering of std::sort requires.
    const long na = number(a.device), nb = number(b.device);
    if (na >= 0 && nb >= 0) return na < nb;
    if ((na >= 0) != (nb >= 0)) return na >= 0;
    return a.device < b.device;
}

void add_setupapi_ports(std::vector<PortInfo>& ports) {
    HDEVINFO set = ::SetupDiGetClassDevsW(&kComPortInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA dev{};
    // SetupAPI checks cbSize to recognise the structure, so it must be set before the first
    // enumeration call.
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        PortInfo info;
        info.device = narrow(port_name(set, dev));
        if (info.device.empty()) continue;
        wchar_t id[512] = {};
        std::string instance;
        // If this fails, instance stays empty, and so does the serial number; the port is still
        // listed.
        if (::SetupDiGetDeviceInstanceIdW(set, &dev, id, 511, nullptr)) instance = narrow(id);
        const std::string hardware = narrow(registry_property(set, dev, SPDRP_HARDWAREID));
        // The hardware ID is preferred for VID and PID, and the instance ID stands in when it is
        // empty. The serial number is taken from the instance ID alone. A port without these tags
        // gets -1 for both IDs.
        const std::string ids = hardware.empty() ? instance : hardware;
        info.usb_vid = hex_after(ids, "VID_");
        info.usb_pid = hex_after(ids, "PID_");
        info.serial_number = serial_from_instance(instance);
        std::wstring product = bus_reported_description(set, dev);
        // The device's own product string wins; the friendly name and then the device description
        // are used only while the text is still empty.
        if (product.empty()) product = registry_property(set, dev, SPDRP_FRIENDLYNAME);
        if (product.empty()) product = registry_property(set, dev, SPDRP_DEVICEDESC);
        info.product = narrow(product);
        ports.push_back(std::move(info));
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

void add_serialcomm_ports(std::vector<PortInfo>& ports) {
    HKEY key = nullptr;
    // Without this key the list stays as SetupAPI left it.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    // Seeded with the names already found, so this function has to run after add_setupapi_ports;
    // otherwise the entries with USB details would not suppress their plain doubles.
    std::set<std::string> known;
    for (const PortInfo& p : ports) known.insert(p.device);
    for (DWORD i = 0;; ++i) {
        wchar_t value_name[256] = {};
        // RegEnumValueW overwrites both sizes with the lengths it found, so they are set anew on
        // each round; a short value would otherwise shrink the room for the next one.
        DWORD name_len = 255;
        wchar_t data[64] = {};
        DWORD data_size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        // Any result but success ends the loop, the normal end of the values included.
        if (::RegEnumValueW(key, i, value_name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size) !=
            ERROR_SUCCESS)
            break;
        if (type != REG_SZ) continue;
        PortInfo info;
        info.device = narrow(data);
        if (info.device.empty() || known.count(info.device) != 0) continue;
        // The value's data is the port name and its value name is the driver's device name, which
        // serves as product text here. The USB fields keep their PortInfo defaults.
        info.product = narrow(value_name);
        // Catches a port that SERIALCOMM itself lists twice.
        known.insert(info.device);
        ports.push_back(std::move(info));
    }
    ::RegCloseKey(key);
}

} // namespace

// Both sources append to one vector, SetupAPI first because its entries carry more detail, and
// sorting waits until both are in.
std::vector<PortInfo> list_ports() {
    std::vector<PortInfo> ports;
    add_setupapi_ports(ports);
    add_serialcomm_ports(ports);
    std::sort(ports.begin(), ports.end(), port_order);
    return ports;
}

} // namespace zantool::serial
