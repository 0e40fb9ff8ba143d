// The pages of the main window: the download workspaces and the chip
// information page.
#include <wx/panel.h>

#include "app/workspace_page.h"
#include "tools/chip_info_panel.h"
#include "workspace/gui/download_main_panel.h"

namespace quorben::app {

namespace {

// Joins the panel, which is the real window, to the interface the main window works with. Most
// overrides forward to a panel method of the same name, and the explicit ZanDownloadPanel:: is
// essential: without it the call would find the override itself and recurse without end.
class DownloadPage final : public workspace::gui::ZanDownloadPanel, public WorkspacePage {
public:
    DownloadPage(wxWindow* parent, const PageParams& p)
        : ZanDownloadPanel(parent, workspace::gui::PanelContext{p.chip, p.name, p.multiple, p.work_mode, p.load_mode}) {
    }

    // WorkspacePage is not a wxWindow, so this conversion is how a holder of the interface reaches
    // the window.
    wxWindow* window() override { return this; }
    void save_settings() override { OnSave(); }
    void stop_all() override { ZanDownloadPanel::stop_all(); }
    std::vector<int> running_ports() const override { return ZanDownloadPanel::running_ports(); }
    bool workers_ended() override { return ZanDownloadPanel::workers_ended(); }
    int multi_col() const override { return ZanDownloadPanel::multi_col(); }
    bool port1_shows_secure_warning() override { return ZanDownloadPanel::port1_shows_secure_warning(); }
    wxSize content_size() const override { return ZanDownloadPanel::content_size(); }
};

} // namespace

// The parent window deletes the page; the caller must not.
WorkspacePage* make_download_page(wxWindow* parent, const PageParams& params) {
    return new DownloadPage(parent, params);
}

wxWindow* make_chip_info_page(wxWindow* parent, const std::string& chip) {
    return new tools::chipInfoPanel(parent, "utility", chip);
}

} // namespace quorben::app
