// The real quorben program in a private working folder, reached through the
// accessibility interface: the mode window's choices, the download page's
// ports by their box titles ("DownloadPanel n"), buttons by label and the
// read-only fields by their descriptions. Every wait has a deadline.
#pragma once

#include "atspi_driver.h"
#include "gui_driver.h"
#include "temp_dir.h"
#include "test_files.h"
#include "vchip_control.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorben::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using QuorbenProcess = AppProcess;

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = 100ms) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

inline std::string description_of(AtspiAccessible* a) {
    return take_string(atspi_accessible_get_description(a, nullptr));
}

// The one showing accessible below `root` that `match` accepts, or null.
inline Accessible find_showing(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match) {
    std::vector<Accessible> found;
    collect(
        root, [&](AtspiAccessible* a) { return has_state(a, ATSPI_STATE_SHOWING) && match(a); }, found);
    if (found.size() != 1) return nullptr;
    return std::move(found.front());
}

// The text of the one showing label below `root` whose text holds `part`; empty when none.
inline std::string showing_label(AtspiAccessible* root, const std::string& part) {
    const Accessible l = find_showing(root, [&](AtspiAccessible* a) {
        return role_of(a) == ATSPI_ROLE_LABEL && name_of(a).find(part) != std::string::npos;
    });
    return l ? name_of(l.get()) : std::string();
}

inline Accessible wait_find(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match,
                            std::chrono::milliseconds limit = 20s) {
    Accessible out;
    wait_until([&] { return static_cast<bool>(out = find_showing(root, match)); }, limit, 200ms);
    return out;
}

inline std::function<bool(AtspiAccessible*)> role_name(AtspiRole role, std::string name) {
    return [role, name = std::move(name)](AtspiAccessible* a) { return role_of(a) == role && name_of(a) == name; };
}
inline std::function<bool(AtspiAccessible*)> described(std::string text) {
    return [text = std::move(text)](AtspiAccessible* a) { return description_of(a) == text; };
}

inline bool select_entry(AtspiAccessible* combo, int index) {
    AtspiSelection* sel = atspi_accessible_get_selection_iface(combo);
    if (sel == nullptr) return false;
    const bool ok = atspi_selection_select_child(sel, index, nullptr);
    g_object_unref(sel);
    return ok;
}

} // namespace quorben::test
