// The chip information page alone in a frame, for the GUI test: the same
// panel the main window shows on its "chipInfoDump" page.
//   chip_info_host CHIP
#include "config/tool_path.h"
#include "tools/chip_info_panel.h"

#include <wx/app.h>
#include <wx/frame.h>

#include <cstdio>
#include <string>

namespace {

class HostApp final : public wxApp {
public:
    bool OnInit() override {
        if (argc < 2) {
            std::fprintf(stderr, "usage: chip_info_host CHIP\n");
            return false;
        }
        const std::string chip = argv[1].utf8_string();
        auto* frame = new wxFrame(nullptr, wxID_ANY, "chip information host " + argv[1]);
        new quorben::tools::chipInfoPanel(frame, "utility", chip);
        frame->SetClientSize(600, 600);
        frame->Show();
        return true;
    }
};

} // namespace

wxIMPLEMENT_APP_NO_MAIN(HostApp);

int main(int argc, char** argv) {
    quorben::config::init_path_dict();
    return wxEntry(argc, argv);
}
