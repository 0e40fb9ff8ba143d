/*
 * Builds the box that shows a page's flash settings and lets the operator lock the page or merge
 * the chosen images into one file. The constructor loads the settings before it builds the
 * controls, because the controls are filled from them and not read back: saving and combining work
 * on settings_, not on the widgets. The two callbacks given to the lock switch the buttons here
 * and the rows of the image list together. Combining takes its input from the image list's own
 * check, so a list that fails it does not reach the combine step.
 */
#include "workspace/gui/flash_settings_panel.h"

#include "workspace/combine_bin.h"
#include "workspace/gui/desktop.h"
#include "workspace/gui/image_list_panel.h"
#include "workspace/gui/lock_panel.h"
#include "workspace/gui/panel_layout.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include <initializer_list>

namespace quorben::workspace::gui {

namespace {

// Both paths are relative, so they are resolved against the working folder. The target lies inside
// the folder that is opened after a successful run, so the two constants have to change together.
constexpr const char* kCombineTarget = "combine/target.bin";
constexpr const char* kCombineFolder = "combine";

// Windows wraps tooltips only at blanks, so each line there ends in a run of
// them and a carriage return; GTK breaks lines at a line feed.
wxString tooltip(std::initializer_list<const char*> lines, bool pad_last = false) {
    // The lines "a" and "b" give, on Windows, a, 48 blanks, a carriage return and b; elsewhere a,
    // a line feed and b. With pad_last the blanks follow b too, on Windows alone and without a
    // carriage return.
    wxString out;
    std::size_t n = 0;
    for (const char* line : lines) {
        out += wxString::FromUTF8(line);
        // n is raised before it is compared, so it counts the current line: of three lines the
        // third gives 3 == 3, and no break follows it.
        const bool last = ++n == lines.size();
#ifdef __WXMSW__
        if (!last || pad_last) out += wxString(' ', 48);
        if (!last) out += '\r';
#else
        (void)pad_last;
        if (!last) out += '\n';
#endif
    }
    return out;
}

} // namespace

// The image list is held by reference, so it must stay alive for as long as this panel can lock,
// release or combine.
FlashSettingsPanel::FlashSettingsPanel(wxWindow* parent, const PanelContext& ctx, ImageListPanel& images)
    : wxPanel(parent, wxID_ANY),
      ctx_(ctx),
      images_(images),
      log_(config::logger_init("spiPanel_" + ctx.chip + "_" + ctx.name, ctx.chip, ctx.name)) {
    SetName("flash_settings_panel");
    // Loaded in the body because notes_ is declared after settings_ and would not exist yet in an
    // initializer of settings_. build() needs both: the settings for the selections, the notes for
    // the text of the detected-info field.
    settings_ = load_flash_settings(ctx_.chip, ctx_.name, &notes_);
    build();
    for (const std::string& note : notes_) QB_LOG_WARN(log_, "FLASH_CRYSTAL: {}", note);
}

void FlashSettingsPanel::build() {
    constexpr FlashSettingsLayout L = kFlashSettingsLayout;
    const wxSize radio_size(L.radio_width, L.radio_height);
    // The controls below take the static box as their parent, not the panel, as wxWidgets wants it
    // for the contents of a wxStaticBoxSizer.
    auto* outer = new wxStaticBoxSizer(wxHORIZONTAL, this, "SPIFlashConfig");
    wxStaticBox* box = outer->GetStaticBox();

    // The position of a label is its stored value, since settings_.speed is passed to SetSelection
    // below: 0 shows 40MHz, 3 shows 80MHz. Reordering the labels would show the wrong speed.
    const wxString speeds[] = {"40MHz", "26.7MHz", "20MHz", "80MHz"};
    speed_ = new wxRadioBox(box, wxID_ANY, "SPI SPEED", wxDefaultPosition, radio_size, 4, speeds, 1, wxRA_SPECIFY_COLS);
    speed_->SetName("spi_speed");
    speed_->SetToolTip(tooltip({"Select the SPI clock freq for external flash:", "Default value is 40MHz",
                                "If choose 80M ,make sure your flash support it with the mode you choose",
                                "and check the waveform of clk line, adjust the matching resister",
                                "SPI speed is SET to the lower 4 bit of the 4TH BYTE at flash address 0x0",
                                "flash clk freq:", " BYTE[3]&0f :", "0:40MHz", "1:26.67MHz", "2:20MHz", "0xf:80Mhz"}));
    // Here too the position is the value of settings_.mode, so 2 shows DIO. The count passed to
    // the radio box must match the array.
    const wxString modes[] = {"QIO", "QOUT", "DIO", "DOUT", "FASTRD"};
    mode_ = new wxRadioBox(box, wxID_ANY, "SPI MODE", wxDefaultPosition, radio_size, 5, modes, 1, wxRA_SPECIFY_COLS);
    mode_->SetName("spi_mode");
    mode_->SetToolTip(tooltip({"Select the SPI flash read mode :", "QIO: Quad read and write mode",
                               "QOUT: Quad read mode", "DIO: Dual read and write mode", "DOUT: Dual read mode",
                               "Check your flash datasheet and decided the correct mode that flash support",
                               "Wifi performance might be better with higher flash r/w speed.",
                               "Flash mode is set to the 3rd BYTE at flash address 0x0", "BYTE[2]&0xff:", "0:QIO",
                               "1:QOUT", "2:DIO", "3:DOUT", "4:FAST READ"}));

    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* raw_box = new wxStaticBoxSizer(wxVERTICAL, box, wxString());
    raw_ = new wxCheckBox(raw_box->GetStaticBox(), wxID_ANY, "DoNotChgBin");
    raw_->SetName("do_not_chg_bin");
    raw_->SetToolTip(tooltip({"If selected, download tool will not change anything to the binaries.",
                              "Simply download the original binaries to the flash."}));
    raw_box->Add(raw_, 0, wxALL, 4);
    combine_ = new wxButton(box, wxID_ANY, "CombineBin", wxDefaultPosition, wxSize(L.combine_width, L.combine_height));
    combine_->SetName("combine_button");
    combine_->SetToolTip(
        tooltip({"This button will combine the several binaries you have chosen to a single one",
                 "This combined bin is configured according to the spi settings your choose(clk speed,spi mode)",
                 "The empty field will be filled with 0xff", "You can use this bin for factory production."},
                true));
    default_ = new wxButton(box, wxID_ANY, "Default", wxDefaultPosition, wxSize(L.default_width, L.default_height));
    default_->SetName("default_button");
    default_->SetToolTip("Reset the spi and crtstal settings to default");

    auto* info_box = new wxStaticBoxSizer(wxVERTICAL, box, "DetectedInfo");
    info_box->SetMinSize(wxSize(L.info_width, L.info_height));
    detected_ = new wxTextCtrl(info_box->GetStaticBox(), wxID_ANY, wxString(), wxDefaultPosition, wxSize(100, 125),
                               wxTE_MULTILINE | wxTE_READONLY);
    detected_->SetName("detected_info");
    detected_->SetToolTip("Show the flash and crystal info detected during chip sync");
    info_box->Add(detected_, 1, wxEXPAND | wxALL, 2);

    // The three settings are shown only; the settings file is where they change.
    speed_->SetSelection(settings_.speed);
    mode_->SetSelection(settings_.mode);
    raw_->SetValue(settings_.disable_change_bin != 0);
    speed_->Disable();
    mode_->Disable();
    raw_->Disable();
    default_->Disable();
    detected_->Disable();
    // Corrected values are reported where the operator can see them, one note per line. The text
    // stays until set_detected_info replaces the whole field.
    if (!notes_.empty()) {
        wxString text = "Settings file:";
        for (const std::string& note : notes_) text += "\n" + wxString::FromUTF8(note);
        detected_->ChangeValue(text);
    }

    combine_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_combine(); });
    // The callbacks use the buttons, the radio boxes and the check box, so the lock is created
    // after all of them; an earlier call would meet null pointers.
    lock_ = new LockPanel(
        box, ctx_, [this] { lock(); }, [this] { release(); });

    column->Add(raw_box, 0, wxEXPAND | wxBOTTOM, 4);
    column->Add(lock_, 0, wxEXPAND | wxBOTTOM, 4);
#ifdef __WXOSX__
    column->Add(default_, 0, wxEXPAND | wxBOTTOM, 4);
    column->Add(combine_, 0, wxEXPAND);
#else
    column->Add(combine_, 0, wxEXPAND | wxBOTTOM, 4);
    column->Add(default_, 0, wxEXPAND);
#endif
    // Where the columns start is measured from the box's top edge, its label included.
    int label_top = 0;
    int other_borders = 0;
    box->GetBordersForSizer(&label_top, &other_borders);
    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    columns->Add(speed_, 0, wxALL, 2);
    columns->Add(mode_, 0, wxALL, 2);
    columns->Add(column, 0, wxALL, 2);
    columns->Add(info_box, 1, wxEXPAND | wxALL, 2);
    auto* below_top = new wxBoxSizer(wxVERTICAL);
    // The spacer makes up what the label leaves of the wanted distance: with columns_top 30 and a
    // label border of 18 it is 12. With a border of 35 the difference would be negative, so it
    // becomes 0.
    below_top->AddSpacer(std::max(0, L.columns_top - label_top));
    below_top->Add(columns, 1, wxEXPAND);
    outer->Add(below_top, 1, wxEXPAND);
    SetSizer(outer);
    // A width of 0 in the layout table means no fixed minimum; the sizer's own size then applies.
    if (L.panel_width > 0) SetMinSize(wxSize(L.panel_width, L.panel_height));
}

// Switches off what could start a combine or change the rows. Controls that are disabled already
// are unaffected, so a repeated call does no harm.
void FlashSettingsPanel::lock() {
    default_->Disable();
    combine_->Disable();
    speed_->Disable();
    raw_->Disable();
    mode_->Disable();
    images_.set_rows_enabled(false);
}

// Not the mirror image of lock(): the speed, the mode, the check box and the default button stay
// disabled, as build() left them.
void FlashSettingsPanel::release() {
    combine_->Enable();
    images_.set_rows_enabled(true);
}

// Before build() has created the lock the answer is false.
bool FlashSettingsPanel::locked() const { return lock_ != nullptr && lock_->locked(); }

void FlashSettingsPanel::save_settings() {
    QB_LOG_INFO(log_, "save in spi config Panel...");
    // Nothing clears notes_ after the constructor, so a single corrected value keeps this panel
    // from writing any of the settings for as long as it exists.
    if (!notes_.empty()) {
        // The values shown are substitutes; the operator's own stay in the file.
        QB_LOG_WARN(log_, "FLASH_CRYSTAL keeps its stored values (they have no table entry)");
        return;
    }
    // A failed save is logged and goes no further; the caller gets no result.
    if (!save_flash_settings(ctx_.chip, ctx_.name, settings_))
        QB_LOG_ERROR(log_, "the flash settings could not be saved");
}

void FlashSettingsPanel::set_detected_info(const wxString& text) { detected_->ChangeValue(text); }

void FlashSettingsPanel::on_combine() {
    // The check also recolours the rows, which is how the operator learns why nothing happened: a
    // failing list ends here without a message box.
    const std::optional<DownloadList> list = images_.check_all();
    if (!list) return;
    QB_LOG_INFO(log_, " mode: {}; speed: {};disable_chg_bin: {}", settings_.mode, settings_.speed,
                settings_.disable_change_bin);
    // Exceptions from the combine step are caught here so that they do not leave the event
    // handler. The early return keeps the folder from being opened after a failure.
    try {
        const CombineResult result = combine_bin(*list, kCombineTarget, settings_, ctx_.chip, kCombineFolder);
        QB_LOG_INFO(log_, "combined image: {} bytes, {}", result.size, result.result_file.string());
    } catch (const std::exception& e) {
        QB_LOG_ERROR(log_, "CombineBin failed: {}", e.what());
        wxMessageBox("CombineBin failed:\n" + wxString::FromUTF8(e.what()), "CombineBin", wxOK | wxICON_ERROR, this);
        return;
    }
    open_folder(kCombineFolder);
}

} // namespace quorben::workspace::gui
