// The image list of a download page: fourteen rows of select box, image path,
// browse button and flash offset in the box "Download Path Config". The rows
// are checked by the window-free image list (workspace/image_list.h); this
// panel shows the result as field colours, with the reason as a tooltip.
#pragma once

#include "config/my_logger.h"
#include "workspace/download_list.h"
#include "workspace/gui/panel_context.h"
#include "workspace/image_list.h"

#include <wx/panel.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

class wxButton;
class wxCheckBox;
class wxStaticBox;
class wxScrolledWindow;
class wxTextCtrl;

namespace quorben::workspace::gui {

class ImageListPanel : public wxPanel {
public:
    ImageListPanel(wxWindow* parent, const PanelContext& ctx);

    // Checks every row and colours its fields (an unselected row turns white).
    // The download list, sorted by offset with one entry per offset, when every
    // selected row passes; nothing otherwise. Shows no message box.
    std::optional<workspace::DownloadList> check_all();
    // The rows as they stand, and the colours of a check made of them
    // elsewhere (a port's start, workspace/job_request.h).
    std::vector<workspace::ImageRow> current_rows() const;
    void show_check(const workspace::CheckResult& result);

    // Writes all fourteen rows as they stand, valid or not, and the file
    // dialog's folder. Whether to save a list that does not check out is the
    // caller's choice (the page saves only one that does).
    void save_settings();

    // The settings lock: locked, the rows' check boxes and "..." are disabled
    // and their fields read-only (drawn in their colours, legible).
    void set_rows_enabled(bool enabled);
    bool rows_enabled() const;

    // The folder in which the file dialog opens.
    const std::string& default_path() const { return default_path_; }

private:
    struct Row {
        wxCheckBox* select = nullptr;
        wxTextCtrl* path = nullptr;
        wxButton* browse = nullptr;
        wxTextCtrl* offset = nullptr;
    };

    void build();
    void load_settings();
    workspace::ImageRow row_of(std::size_t i) const;
    void show_path(std::size_t i, workspace::FieldStatus status, workspace::PathProblem problem);
    void show_offset(std::size_t i, workspace::FieldStatus status);

    void on_path_focus_lost(std::size_t i);
    void on_offset_focus_lost(std::size_t i);
    void on_select(std::size_t i);
    void on_browse(std::size_t i);
    // Rows whose images share a flash sector turn red at once, naming the other file.
    void show_overlaps();

    PanelContext ctx_;
    config::Logger log_;
    wxStaticBox* box_ = nullptr;
    bool rows_enabled_ = true;
    std::vector<bool> overlapped_; // rows drawn red by show_overlaps
    wxScrolledWindow* area_ = nullptr;
    std::array<Row, workspace::kImageRows> rows_{};
    std::string default_path_;
};

} // namespace quorben::workspace::gui
