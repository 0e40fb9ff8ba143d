/*
 * Lists the serial ports that libserialport finds, sorted by device name. All texts are copied
 * into owned strings before the library's array is freed. A failed enumeration gives an empty
 * list, so callers cannot tell it from a machine without ports.
 */
#include <algorithm>
#include <libserialport.h>
#include <memory>

#include "link/serial/transport.h"

namespace zantool::serial {
namespace {

struct PortListFree {
    void operator()(sp_port** list) const { sp_free_port_list(list); }
};

// The library returns null for a text it does not have, and a std::string must not be built from
// null.
std::string text_or_empty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

} // namespace

std::vector<PortInfo> list_ports() {
    sp_port** raw = nullptr;
    if (sp_list_ports(&raw) != SP_OK || raw == nullptr) {
        return {};
    }
    const std::unique_ptr<sp_port*, PortListFree> list(raw);
    std::vector<PortInfo> ports;
    for (sp_port** it = list.get(); *it != nullptr; ++it) {
        const char* device = sp_get_port_name(*it);
        if (device == nullptr) {
            continue;
        }
        PortInfo info;
        info.device = device;
        if (sp_get_port_transport(*it) == SP_TRANSPORT_USB) {
            int vid = -1;
            int pid = -1;
            // If the query fails, info keeps its default ids and the -1 placeholders are dropped.
            if (sp_get_port_usb_vid_pid(*it, &vid, &pid) == SP_OK) {
                info.usb_vid = vid;
                info.usb_pid = pid;
            }
            info.product = text_or_empty(sp_get_port_usb_product(*it));
            info.serial_number = text_or_empty(sp_get_port_usb_serial(*it));
        } else {
            info.product = text_or_empty(sp_get_port_description(*it));
        }
        ports.push_back(std::move(info));
    }
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
    return ports;
}

} // namespace zantool::serial
