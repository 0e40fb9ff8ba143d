/*
 * Shows the editable list of images with their flash offsets and colours each field by the result
 * of its check. The widgets themselves hold the rows: every check, save and overlap test reads
 * them afresh through row_of(), so there is no second copy to keep in step. Leaving a field,
 * ticking a row or choosing a file checks that row alone, while check_all() covers the whole list
 * and yields the download list. Each of these paths ends in show_overlaps(), which paints over the
 * single-row results and therefore has to run last.
 */
#include "workspace/gui/image_list_panel.h"

#include "workspace/gui/desktop.h"
#include "workspace/gui/field_colours.h"
#include "workspace/gui/panel_layout.h"
#include "workspace/image_list_store.h"
#include "workspace/job_request.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <filesystem>

namespace quorben::workspace::gui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileFilter = "Binary file (*.bin)|*.bin|Image file (*.img)|*.img|All files (*.*)|*.*";
constexpr const char* kPathFail = "Path fail\r\r Tips:Please put the firmware in the bin path of the tool\r ";
constexpr const char* kOffsetTip = "not a flash address: base-16, 0 to 0xFFFFFFFF";

// Widget names count from 1, the index from 0: row_name("image_path", 0) gives image_path_1.
std::string row_name(const char* what, std::size_t i) { return std::string(what) + "_" + std::to_string(i + 1); }

// A chosen file as the factory page stores it: relative to the working
// folder, so a line's stations can share one tree. Nothing when it cannot be.
std::optional<std::string> relative_to_workdir(const std::string& chosen) {
    // With the error code, a working folder that cannot be read gives an empty result instead of
    // an exception.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    // Works on the path text without touching the disk: from /work/line, /work/line/bin/a.bin
    // becomes bin/a.bin and /work/b.bin becomes ../b.bin. The result is empty when no relative
    // path exists, such as between two Windows drives.
    const fs::path rel = fs::path(chosen).lexically_relative(cwd);
    if (rel.empty()) return std::nullopt;
    return rel.string();
}

void paint(wxTextCtrl* field, FieldStatus status) {
    // Unchanged has no colour, so the field keeps the one it has. Setting a background colour need
    // not redraw the control, hence the Refresh.
    if (const wxColour* c = colour_of(status)) field->SetBackgroundColour(*c);
    field->Refresh();
}

} // namespace

// The widgets must exist before the stored rows are written into them, so build() comes first.
// Loading runs no check, so the fields have no status colours until the first one.
ImageListPanel::ImageListPanel(wxWindow* parent, const PanelContext& ctx)
    : wxPanel(parent, wxID_ANY),
      ctx_(ctx),
      log_(config::logger_init("path_panel_" + ctx.chip + "_" + ctx.name, ctx.chip, ctx.name)) {
    SetName("image_list_panel");
    build();
    load_settings();
}

void ImageListPanel::build() {
    constexpr ImageListLayout L = kImageListLayout;
    auto* outer = new wxStaticBoxSizer(wxVERTICAL, this, "Download Path Config");
    box_ = outer->GetStaticBox();
    box_->SetName("image_list_box");
    area_ = new wxScrolledWindow(box_, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxBORDER_SIMPLE);
    area_->SetName("image_rows");
    auto* rows_sizer = new wxBoxSizer(wxVERTICAL);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Row& r = rows_[i];
        r.select = new wxCheckBox(area_, wxID_ANY, wxString());
        r.select->SetName(row_name("image_sel", i));
        r.path = new wxTextCtrl(area_, wxID_ANY);
        r.path->SetName(row_name("image_path", i));
        r.browse = new wxButton(area_, wxID_ANY, "...", wxDefaultPosition, wxSize(L.browse_width, L.browse_height),
                                wxBU_EXACTFIT);
        r.browse->SetName(row_name("image_browse", i));
        auto* at = new wxStaticText(area_, wxID_ANY, "@");
        r.offset =
            new wxTextCtrl(area_, wxID_ANY, wxString(), wxDefaultPosition, wxSize(L.offset_width, L.offset_height));
        r.offset->SetName(row_name("image_offset", i));

        auto* line = new wxBoxSizer(wxHORIZONTAL);
        line->Add(r.select, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
        line->Add(r.path, 1, wxALIGN_CENTER_VERTICAL);
        line->Add(r.browse, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 2);
        line->Add(at, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 4);
        line->Add(r.offset, 0, wxALIGN_CENTER_VERTICAL);
        rows_sizer->AddSpacer(i == 0 ? L.space_above_rows : L.row_gap);
        rows_sizer->Add(line, 0, wxEXPAND | wxLEFT | wxRIGHT, L.row_margin);

        // The handlers capture i by value, because the loop variable is gone when they run. Skip()
        // passes the focus event on to the native control, which needs it for its own focus
        // handling.
        r.path->Bind(wxEVT_KILL_FOCUS, [this, i](wxFocusEvent& e) {
            on_path_focus_lost(i);
            e.Skip();
        });
        r.offset->Bind(wxEVT_KILL_FOCUS, [this, i](wxFocusEvent& e) {
            on_offset_focus_lost(i);
            e.Skip();
        });
        r.select->Bind(wxEVT_CHECKBOX, [this, i](wxCommandEvent& e) {
            on_select(i);
            e.Skip();
        });
        r.browse->Bind(wxEVT_BUTTON, [this, i](wxCommandEvent&) { on_browse(i); });
    }
    rows_sizer->AddSpacer(L.space_below_rows);
    area_->SetSizer(rows_sizer);
    area_->SetScrollRate(0, L.scroll_step);
    // A width of 0 in the layout table leaves the size to the sizers, here and for the two minimum
    // sizes below.
    if (L.virtual_width > 0) area_->SetVirtualSize(L.virtual_width, L.virtual_height);
    // Five rows stay in view; the rest scroll.
    if (L.area_min_width > 0) area_->SetMinSize(wxSize(L.area_min_width, L.area_min_height));
    outer->Add(area_, 1, wxEXPAND | wxALL, 4);
    SetSizer(outer);
    if (L.box_width > 0) SetMinSize(wxSize(L.box_width, L.box_height));
}

void ImageListPanel::load_settings() {
    const std::vector<ImageRow> stored = load_image_rows(ctx_.chip, ctx_.name);
    // Bounded by both sizes: with fewer stored rows the remaining ones stay empty, and surplus
    // stored rows are ignored.
    for (std::size_t i = 0; i < rows_.size() && i < stored.size(); ++i) {
        rows_[i].select->SetValue(stored[i].selected);
        rows_[i].path->ChangeValue(wxString::FromUTF8(stored[i].path));
        rows_[i].offset->ChangeValue(wxString::FromUTF8(stored[i].offset_text));
    }
    default_path_ = load_default_path(ctx_.chip, ctx_.name, ctx_.factory);
}

void ImageListPanel::save_settings() {
    if (!save_image_rows(ctx_.chip, ctx_.name, current_rows(), default_path_))
        QB_LOG_ERROR(log_, "the image list could not be saved");
}

ImageRow ImageListPanel::row_of(std::size_t i) const {
    // The order must match the fields of ImageRow: selected, path, offset text. Both texts leave
    // the widgets as UTF-8.
    const Row& r = rows_[i];
    return {r.select->GetValue(), r.path->GetValue().utf8_string(), r.offset->GetValue().utf8_string()};
}

std::vector<ImageRow> ImageListPanel::current_rows() const {
    std::vector<ImageRow> out;
    out.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) out.push_back(row_of(i));
    return out;
}

void ImageListPanel::show_path(std::size_t i, FieldStatus status, PathProblem problem) {
    wxTextCtrl* field = rows_[i].path;
    paint(field, status);
    // The tooltip follows the colour: an invalid field gets the reason, a valid or blank one loses
    // it, and an unchanged one keeps both its colour and its tooltip.
    if (status == FieldStatus::Invalid)
        field->SetToolTip(wxString::FromUTF8(std::string(describe(problem))));
    else if (status != FieldStatus::Unchanged)
        field->UnsetToolTip();
}

void ImageListPanel::show_offset(std::size_t i, FieldStatus status) {
    wxTextCtrl* field = rows_[i].offset;
    paint(field, status);
    if (status == FieldStatus::Invalid)
        field->SetToolTip(kOffsetTip);
    else if (status != FieldStatus::Unchanged)
        field->UnsetToolTip();
}

void ImageListPanel::show_check(const CheckResult& result) {
    // The result may come from a check made elsewhere, so its row count is not taken for granted.
    for (std::size_t i = 0; i < rows_.size() && i < result.rows.size(); ++i) {
        show_path(i, result.rows[i].path_status, result.rows[i].path_problem);
        show_offset(i, result.rows[i].offset_status);
    }
    // Comes after the loop, which would otherwise paint the overlap's red over with each row's own
    // result.
    show_overlaps();
}

std::optional<DownloadList> ImageListPanel::check_all() {
    const std::vector<ImageRow> rows = current_rows();
    // Qualified because the member of the same name hides the free function.
    CheckResult result = workspace::check_all(rows);
    show_check(result);
    // result.ok alone decides the answer; by now the rows show their colours either way, and the
    // reasons go to the log.
    if (!result.ok) {
        for (const std::string& line : describe_failures(rows, result)) QB_LOG_INFO(log_, "{}", line);
        return std::nullopt;
    }
    return std::move(result.list);
}

void ImageListPanel::on_path_focus_lost(std::size_t i) {
    const ImageRow row = row_of(i);
    PathProblem problem = PathProblem::None;
    // The selected flag goes into the check along with the path, since an unselected row is judged
    // differently. The offset field is left alone.
    const FieldCheck c = check_file_exist(row.path, row.selected, &problem);
    show_path(i, c.status, problem);
    show_overlaps();
}

void ImageListPanel::on_offset_focus_lost(std::size_t i) {
    const ImageRow row = row_of(i);
    show_offset(i, check_offset(row.offset_text, row.selected).status);
    show_overlaps();
}

void ImageListPanel::on_select(std::size_t i) {
    // Ticking or clearing the box can change the verdict on both fields, so both are checked
    // again.
    const RowCheck c = check_file_and_offset(row_of(i));
    show_path(i, c.path_status, c.path_problem);
    show_offset(i, c.offset_status);
    show_overlaps();
}

void ImageListPanel::show_overlaps() {
    const std::vector<ImageRow> rows = current_rows();
    std::vector<bool> now(rows_.size(), false);
    for (const RowOverlap& o : overlapping_rows(rows)) {
        // Both indexes are tested before use: row addresses the widgets, other the row data.
        if (o.row >= rows_.size() || o.other >= rows.size()) continue;
        // A row with several overlaps is painted once for each, and the tooltip of the last one
        // stays.
        now[o.row] = true;
        const wxString tip = wxString::FromUTF8("shares a flash sector with " + rows[o.other].path + ": " + o.text);
        for (wxTextCtrl* field : {rows_[o.row].path, rows_[o.row].offset}) {
            paint(field, FieldStatus::Invalid);
            field->SetToolTip(tip);
        }
    }
    // A row no longer in a shared sector gets its own check's colours back.
    overlapped_.resize(rows_.size(), false);
    // Say indexes 1 and 4 were marked last time and index 4 has since been given another offset.
    // Neither is in now, so both are checked again, and index 1 loses its red although nobody
    // touched it.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (overlapped_[i] && !now[i]) {
            const RowCheck c = check_file_and_offset(rows[i]);
            show_path(i, c.path_status, c.path_problem);
            show_offset(i, c.offset_status);
        }
    }
    overlapped_ = std::move(now);
}

void ImageListPanel::on_browse(std::size_t i) {
    const std::optional<std::string> picked = choose_file(this, {"Choose a file", default_path_, kFileFilter});
    if (!picked) return;
    std::string chosen = *picked;
    // The factory page stores relative paths; if none can be formed, the row keeps its old
    // content.
    if (ctx_.factory) {
        const std::optional<std::string> rel = relative_to_workdir(chosen);
        if (!rel) {
            wxMessageBox(kPathFail, "path", wxOK | wxICON_ERROR, this);
            return;
        }
        chosen = *rel;
    }
    rows_[i].path->ChangeValue(wxString::FromUTF8(chosen));
    // A file chosen for a row is meant to be written.
    rows_[i].select->SetValue(true);
    // ChangeValue and SetValue raise no events, so the handlers above do not run and the colours
    // are set here. The path is shown as valid without a check; the offset is checked as that of a
    // selected row.
    show_path(i, FieldStatus::Valid, PathProblem::None);
    show_offset(i, check_offset(row_of(i).offset_text, true).status);
    show_overlaps();
    // The next dialog opens where this file was: /fw/app.bin gives /fw. The factory page keeps the
    // folder it loaded, since chosen is a relative path there.
    if (!ctx_.factory && (chosen.find(".bin") != std::string::npos || chosen.find(".img") != std::string::npos))
        default_path_ = fs::path(chosen).parent_path().string();
}

void ImageListPanel::set_rows_enabled(bool enabled) {
    // The fields stay enabled and turn read-only: a disabled field draws its
    // text grey, which cannot be read on the valid green.
    rows_enabled_ = enabled;
    for (Row& r : rows_) {
        r.select->Enable(enabled);
        r.browse->Enable(enabled);
        r.path->SetEditable(enabled);
        r.offset->SetEditable(enabled);
    }
}

bool ImageListPanel::rows_enabled() const { return rows_enabled_; }

} // namespace quorben::workspace::gui
