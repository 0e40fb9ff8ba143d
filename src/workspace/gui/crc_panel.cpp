/*
 * Shows a CRC-32 over the image list when its button is pressed. Each press resets the field, has
 * the list panel check its entries, and passes the checked list to crc_of_images. Either step can
 * fail; the field then keeps "NA", turns red and explains itself in a tooltip.
 */
#include "workspace/gui/crc_panel.h"

#include "workspace/crc_sum.h"
#include "workspace/gui/image_list_panel.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

namespace quorben::workspace::gui {

namespace {
const wxColour kValueColour(0, 0, 255);
const wxColour kFailColour(255, 0, 0);
constexpr const char* kNoValue = "NA";
} // namespace

// Keeps a reference to images, which must outlive this panel.
CrcPanel::CrcPanel(wxWindow* parent, const PanelContext& ctx, ImageListPanel& images)
    : wxPanel(parent, wxID_ANY),
      ctx_(ctx),
      images_(images),
      log_(config::logger_init("CRCPanel_" + ctx.chip + "_" + ctx.name, ctx.chip, ctx.name)) {
    SetName("crc_panel");
    auto* outer = new wxStaticBoxSizer(wxHORIZONTAL, this, "CRC check");
    wxStaticBox* box = outer->GetStaticBox();
    auto* button = new wxButton(box, wxID_ANY, "CRC32 cal");
    button->SetName("crc_button");
    value_ = new wxTextCtrl(box, wxID_ANY, kNoValue, wxDefaultPosition, wxSize(130, -1), wxTE_READONLY);
    value_->SetName("crc_value");
    wxFont font = value_->GetFont();
    font.SetPointSize(13);
    value_->SetFont(font);
    value_->SetForegroundColour(kValueColour);
    outer->Add(button, 0, wxALIGN_CENTER_VERTICAL | wxALL, 4);
    outer->Add(value_, 1, wxALIGN_CENTER_VERTICAL | wxALL, 4);
    SetSizer(outer);
    button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_calculate(); });
}

void CrcPanel::on_calculate() {
    // Reset first, so that no value from an earlier list survives a failed check.
    value_->SetForegroundColour(kValueColour);
    value_->ChangeValue(kNoValue);
    value_->UnsetToolTip();
    const std::optional<DownloadList> list = images_.check_all();
    // A list that does not check out has no CRC: a value here would be
    // compared with another station's as if it were one.
    if (!list) {
        value_->SetForegroundColour(kFailColour);
        value_->SetToolTip("The image list does not check out: see its red fields.");
        return;
    }
    const CrcSum sum = crc_of_images(*list);
    if (!sum.ok()) {
        wxString why;
        // Each problem goes to the log by itself and into one shared tooltip, one per line.
        for (const std::string& p : sum.problems) {
            QB_LOG_ERROR(log_, "CRC32: {}", p);
            why += wxString::FromUTF8(p) + "\n";
        }
        value_->SetForegroundColour(kFailColour);
        // Trim drops the line break after the last problem.
        value_->SetToolTip(why.Trim());
        return;
    }
    // ChangeValue sets the text without sending a text event.
    value_->ChangeValue(sum.value);
}

} // namespace quorben::workspace::gui
