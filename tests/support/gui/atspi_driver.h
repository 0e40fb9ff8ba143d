// Drives a program's widgets through the desktop's accessibility interface
// (AT-SPI): finds them by role and name, presses buttons, sets and reads
// text. Nothing depends on pixel positions or fonts. A private D-Bus session
// is started for the test, so the accessibility bus is ours alone.
#pragma once

#include <atspi/atspi.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorben::test {

// dbus-daemon --session for the lifetime of the object; DBUS_SESSION_BUS_ADDRESS
// points at it (programs started afterwards inherit it).
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (p == nullptr) return;
        char line[512];
        if (std::fgets(line, sizeof line, p) != nullptr) address_ = trim(line);
        if (std::fgets(line, sizeof line, p) != nullptr) pid_ = std::atoi(line);
        ::pclose(p);
        if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateSessionBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    bool ok() const { return !address_.empty() && pid_ > 0; }

private:
    static std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::string address_;
    int pid_ = -1;
};

// An owned reference to an accessible object.
struct AccessibleUnref {
    void operator()(AtspiAccessible* a) const {
        if (a != nullptr) g_object_unref(a);
    }
};
using Accessible = std::unique_ptr<AtspiAccessible, AccessibleUnref>;

inline std::string take_string(gchar* s) {
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return out;
}

inline AtspiRole role_of(AtspiAccessible* a) { return atspi_accessible_get_role(a, nullptr); }
inline std::string name_of(AtspiAccessible* a) { return take_string(atspi_accessible_get_name(a, nullptr)); }

inline bool has_state(AtspiAccessible* a, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    const bool has = set != nullptr && atspi_state_set_contains(set, state);
    if (set != nullptr) g_object_unref(set);
    return has;
}

// Depth-first: every accessible below `root` for which `match` holds.
inline void collect(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match,
                    std::vector<Accessible>& out, int depth = 0) {
    if (depth > 40) return;
    const gint n = atspi_accessible_get_child_count(root, nullptr);
    for (gint i = 0; i < n; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(root, i, nullptr));
        if (!child) continue;
        collect(child.get(), match, out, depth + 1);
        if (match(child.get())) out.push_back(std::move(child));
    }
}

// The application of process `pid` on the accessibility bus, once it shows up.
inline Accessible find_application(int pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        Accessible desktop(atspi_get_desktop(0));
        const gint n = desktop ? atspi_accessible_get_child_count(desktop.get(), nullptr) : 0;
        for (gint i = 0; i < n; ++i) {
            Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
            if (app && static_cast<int>(atspi_accessible_get_process_id(app.get(), nullptr)) == pid) return app;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nullptr;
}

// The one accessible below `root` with this role and name (empty: any name).
inline Accessible find_one(AtspiAccessible* root, AtspiRole role, const std::string& name = {}) {
    std::vector<Accessible> found;
    collect(
        root, [&](AtspiAccessible* a) { return role_of(a) == role && (name.empty() || name_of(a) == name); }, found);
    if (found.size() != 1) return nullptr;
    return std::move(found.front());
}

// The tree below `root`, one line per accessible (role, name), for failure messages.
inline std::string describe_tree(AtspiAccessible* root, int depth = 0) {
    std::string out;
    const gint n = depth > 40 ? 0 : atspi_accessible_get_child_count(root, nullptr);
    for (gint i = 0; i < n; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(root, i, nullptr));
        if (!child) continue;
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') +
               take_string(atspi_accessible_get_role_name(child.get(), nullptr)) + " \"" + name_of(child.get()) +
               "\"\n" + describe_tree(child.get(), depth + 1);
    }
    return out;
}

inline bool press(AtspiAccessible* a) {
    AtspiAction* action = atspi_accessible_get_action_iface(a);
    if (action == nullptr) return false;
    const bool ok = atspi_action_do_action(action, 0, nullptr);
    g_object_unref(action);
    return ok;
}

inline std::string text_of(AtspiAccessible* a) {
    AtspiText* text = atspi_accessible_get_text_iface(a);
    if (text == nullptr) return {};
    std::string s = take_string(atspi_text_get_text(text, 0, -1, nullptr));
    g_object_unref(text);
    return s;
}

// The text of a field, or nothing when the accessibility call failed (a
// window that does not answer within the call's time-out).
inline std::optional<std::string> text_now(AtspiAccessible* a) {
    AtspiText* text = atspi_accessible_get_text_iface(a);
    if (text == nullptr) return std::nullopt;
    GError* error = nullptr;
    gchar* got = atspi_text_get_text(text, 0, -1, &error);
    g_object_unref(text);
    if (error != nullptr) {
        g_error_free(error);
        return std::nullopt;
    }
    return take_string(got);
}

inline bool set_text(AtspiAccessible* a, const std::string& value) {
    AtspiEditableText* text = atspi_accessible_get_editable_text_iface(a);
    if (text == nullptr) return false;
    const bool ok = atspi_editable_text_set_text_contents(text, value.c_str(), nullptr);
    g_object_unref(text);
    return ok;
}

} // namespace quorben::test
