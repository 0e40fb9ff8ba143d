// A stand-in download page until the download workspace takes its place: it
// keeps the settings contract of a workspace (the column count of the factory
// page) so the main window behaves as it will. The chip information page is
// the real one.
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <fmt/format.h>

#include "app/workspace_page.h"
#include "config/my_logger.h"
#include "config/param_save_load.h"
#include "tools/chip_info_panel.h"

namespace quorben::app {

namespace {

constexpr int kDefaultMultiCol = 2;

class PlaceholderWorkspace final : public wxPanel, public WorkspacePage {
public:
    PlaceholderWorkspace(wxWindow* parent, PageParams params) : wxPanel(parent, wxID_ANY), params_(std::move(params)) {
        log_ = config::logger_init(fmt::format("ZanDownloadPanel_{}_{}", params_.chip, params_.name), params_.chip,
                                   params_.name);
        multi_col_ = static_cast<int>(
            config::conf_get_int("MULTI_UI_CONFIG", "multi_col", kDefaultMultiCol, params_.chip, params_.name));
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(this, wxID_ANY,
                                    wxString::FromUTF8(fmt::format("{} download workspace ({}, {})", params_.name,
                                                                   params_.work_mode, params_.load_mode))),
                   0, wxALL, 10);
        SetSizer(sizer);
    }

    wxWindow* window() override { return this; }

    void save_settings() override {
        QB_LOG_DEBUG(log_, "save settings of page {}", params_.name);
        config::conf_save_param(params_.chip, params_.name, "MULTI_UI_CONFIG",
                                {{"multi_col", static_cast<std::int64_t>(multi_col_)}});
    }

    void stop_all() override {}
    int multi_col() const override { return multi_col_; }
    bool port1_shows_secure_warning() override { return false; }

private:
    PageParams params_;
    config::Logger log_;
    int multi_col_ = kDefaultMultiCol;
};

} // namespace

WorkspacePage* make_download_page(wxWindow* parent, const PageParams& params) {
    return new PlaceholderWorkspace(parent, params);
}

wxWindow* make_chip_info_page(wxWindow* parent, const std::string& chip) {
    return new tools::chipInfoPanel(parent, "utility", chip);
}

} // namespace quorben::app
