// Entry point: platform flags, the settings folders of every chip model, the
// console step, then the mode window and the GUI main loop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <wx/app.h>
#include <wx/msgdlg.h>

#include "app/http_get.h"
#include "app/mode_window.h"
#include "app/sys_info.h"
#include "config/tool_path.h"
#include "config/work_dir.h"
#include "link/chip_table.h"

namespace {

// Holds the message of an exception caught in main(), which happens before wxWidgets runs; OnInit
// shows it once a message box is possible. Empty means the set-up steps threw nothing.
std::string g_startup_failure;
bool g_startup_refused = false;

class QuorbenApp final : public wxApp {
public:
    bool OnInit() override {
        // Returning false here makes wxEntry leave without entering the main loop, so no mode
        // window is built on a half-finished set-up.
        if (!g_startup_failure.empty()) {
            wxMessageBox(wxString::FromUTF8(("Quorben cannot start:\n" + g_startup_failure).c_str()), "QUORBEN",
                         wxOK | wxICON_ERROR);
            g_startup_refused = true;
            return false;
        }
        // No delete is needed: a wxWidgets top-level window destroys itself when its close event
        // gets default handling.
        auto* menu = new quorben::app::Menu();
        menu->Show();
        return true;
    }
};

// Removes the desktop entry's option from argv; true when it was there.
bool take_menu_start_flag(int& argc, char** argv) {
    bool found = false;
    // Starts at 1 to keep the program name. Kept arguments slide down over removed ones: {quorben,
    // flag, -x} becomes {quorben, -x} with argc 2.
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], quorben::config::kMenuStartFlag) == 0) {
            found = true;
            continue;
        }
        argv[out++] = argv[i];
    }
    argc = out;
    // Restores the null pointer that ends argv; argc never grows here, so the slot exists.
    argv[argc] = nullptr;
    return found;
}

} // namespace

wxIMPLEMENT_APP_NO_MAIN(QuorbenApp);

int main(int argc, char** argv) {
    quorben::app::init_platform_flags();
    const bool from_menu = take_menu_start_flag(argc, argv);
    try {
        if (const auto dir = quorben::config::enter_work_dir(from_menu); dir && !from_menu)
            std::fprintf(stderr, "quorben: the start folder is not for files; working in %s\n", dir->string().c_str());
        static constexpr auto kFolders = zantool::chip_folders();
        quorben::config::set_chip_folders(kFolders);
        quorben::config::init_path_dict();
    } catch (const std::exception& e) {
        g_startup_failure = e.what();
        std::fprintf(stderr, "quorben: cannot start: %s\n", e.what());
    }
    quorben::app::disable_quick_edit();
    quorben::app::prepare_http_client();
    const int rc = wxEntry(argc, argv);
    // The text is tested as well as the flag because wxEntry can fail before OnInit runs, for
    // example without a display.
    if (g_startup_refused || !g_startup_failure.empty()) return EXIT_FAILURE;
    return rc;
}
