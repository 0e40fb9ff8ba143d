/*
 * Builds the wxWidgets page and joins it to a ChipInfoTool in both directions. Going in, control
 * events pass the port, the rate and the region texts to the tool, and the buttons press its
 * actions. Coming back, the tool's wake callback posts a drain, and the drain calls the private
 * ChipInfoView overrides, which write the log, switch the buttons or open a folder. The tool is
 * created after the controls and destroyed before them, because its view calls use those controls.
 */
#include "tools/chip_info_panel.h"

#include "link/serial/transport.h"

#include <fmt/format.h>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/filename.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

namespace quorben::tools {

namespace {

constexpr int kMargin = 20;
constexpr int kGap = 5;
const wxSize kInitialSize(600, 600);

// wxString::FromUTF8 gives an empty string for input that is not valid UTF-8, so such text shows
// as nothing, not as wrong characters.
wxString utf8(const std::string& s) { return wxString::FromUTF8(s.c_str()); }

wxColour level_colour(LineLevel level) {
    switch (level) {
        case LineLevel::Info:
            return *wxBLACK;
        case LineLevel::Error:
            return *wxRED;
        case LineLevel::Pass:
            return wxColour(0, 128, 0);
    }
    return *wxBLACK;
}

wxStaticText* bold_label(wxWindow* parent, const char* text) {
    auto* label = new wxStaticText(parent, wxID_ANY, text);
    label->SetFont(label->GetFont().Bold());
    return label;
}

} // namespace

chipInfoPanel::chipInfoPanel(wxWindow* parent, const std::string& name, const std::string& chip)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, kInitialSize), chip_(chip) {
    log_ = config::logger_init(fmt::format("chipInfoPanel_{}_{}", chip_, name), chip_, name);

    wxArrayString ports;
    for (const std::string& p : initial_port_entries()) ports.Add(p);
    port_ = new wxComboBox(this, wxID_ANY, ports[0], wxDefaultPosition, wxDefaultSize, ports, 0, wxDefaultValidator,
                           "port");
    // No handler is bound yet, so this selection does not reach the tool. The two still agree,
    // since the tool's constructor takes the front of the same port and baud lists: COM1 and, for
    // example, 115200.
    port_->SetSelection(0);
    wxArrayString rates;
    for (const std::uint32_t r : chip_info_baud_choices(chip_)) rates.Add(wxString::Format("%u", r));
    baud_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, rates, 0, wxDefaultValidator, "baudrate");
    baud_->SetSelection(0);

    auto* device_row = new wxBoxSizer(wxHORIZONTAL);
    device_row->Add(bold_label(this, "Device:"), 0, wxALIGN_CENTER_VERTICAL);
    device_row->AddStretchSpacer();
    device_row->Add(new wxStaticText(this, wxID_ANY, "port:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    device_row->Add(port_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kMargin);
    device_row->Add(new wxStaticText(this, wxID_ANY, "baudrate:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    device_row->Add(baud_, 0, wxALIGN_CENTER_VERTICAL);

    address_ =
        new wxTextCtrl(this, wxID_ANY, "0x000", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "address");
    size_ = new wxTextCtrl(this, wxID_ANY, "0x10000", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "size");
    auto* flash_row = new wxBoxSizer(wxHORIZONTAL);
    flash_row->Add(bold_label(this, "Read Flash:"), 0, wxALIGN_CENTER_VERTICAL);
    flash_row->AddStretchSpacer();
    flash_row->Add(new wxStaticText(this, wxID_ANY, "address:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    flash_row->Add(address_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kMargin);
    flash_row->Add(new wxStaticText(this, wxID_ANY, "size:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    flash_row->Add(size_, 0, wxALIGN_CENTER_VERTICAL);

    chip_info_ = new wxButton(this, wxID_ANY, "Chip Info");
    read_flash_ = new wxButton(this, wxID_ANY, "Read Flash");
    read_efuse_ = new wxButton(this, wxID_ANY, "Read Efuse");
    auto* action_row = new wxBoxSizer(wxHORIZONTAL);
    action_row->AddStretchSpacer();
    action_row->Add(chip_info_, 0, wxLEFT, kGap);
    action_row->Add(read_flash_, 0, wxLEFT, kGap);
    action_row->Add(read_efuse_, 0, wxLEFT, kGap);

    log_field_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                wxTE_MULTILINE | wxTE_RICH2 | wxTE_READONLY, wxDefaultValidator, "log");

    auto* column = new wxBoxSizer(wxVERTICAL);
    const int row_flags = wxEXPAND | wxLEFT | wxRIGHT | wxTOP;
    column->Add(device_row, 0, row_flags, kMargin);
    column->Add(new wxStaticLine(this), 0, row_flags, kMargin);
    column->Add(flash_row, 0, row_flags, kMargin);
    column->Add(new wxStaticLine(this), 0, row_flags, kMargin);
    column->Add(action_row, 0, row_flags, kMargin);
    // Proportion 1 against 0 for the rows above: the log takes the extra height when the page
    // grows.
    column->Add(log_field_, 1, wxEXPAND | wxALL, kMargin);
    SetSizer(column);

    // Workers queue the view's calls; the drain runs on the GUI thread.
    tool_ = std::make_unique<ChipInfoTool>(chip_, static_cast<ChipInfoView&>(*this), [this] {
        // The wake comes on a worker thread, which must not touch wx controls. CallAfter queues
        // the lambda for the event loop and returns at once, so the worker does not wait.
        CallAfter([this] {
            // The destructor resets tool_, so a drain posted earlier has to check it before use.
            if (tool_) tool_->drain();
        });
    });

    // Bound only now, because the handlers use tool_ without checking it.
    chip_info_->Bind(wxEVT_BUTTON, &chipInfoPanel::OnButton_ChipInfo, this);
    read_flash_->Bind(wxEVT_BUTTON, &chipInfoPanel::OnButton_ReadFlash, this);
    read_efuse_->Bind(wxEVT_BUTTON, &chipInfoPanel::OnButton_ReadEfuse, this);
    port_->Bind(wxEVT_COMBOBOX_DROPDOWN, &chipInfoPanel::OnCombo_PortDropdown, this);
    port_->Bind(wxEVT_COMBOBOX, &chipInfoPanel::OnCombo_PortChosen, this);
    port_->Bind(wxEVT_COMBOBOX_CLOSEUP, &chipInfoPanel::OnCombo_PortChosen, this);
    // A typed name counts at once: an operator who types a port and presses
    // a button means that port.
    port_->Bind(wxEVT_TEXT, &chipInfoPanel::OnCombo_PortChosen, this);
    baud_->Bind(wxEVT_CHOICE, &chipInfoPanel::OnChoice_Baud, this);
    QB_LOG_DEBUG(log_, "chip information page built for {}", chip_);
}

chipInfoPanel::~chipInfoPanel() {
    // Workers end (a read stops at its next block) before any control goes.
    tool_.reset();
}

void chipInfoPanel::show_line(LineLevel level, const std::string& text) { append_line(level, text); }

void chipInfoPanel::set_actions_enabled(bool enabled) { enable_buttons(enabled); }

void chipInfoPanel::clear_log() { log_field_->Clear(); }

// The folder is captured by value, since the caller's string may be gone by the time the event
// loop runs the lambda.
void chipInfoPanel::open_folder(const std::string& folder) {
    // Launched from the event loop, not inside the tool's drain.
    CallAfter([this, folder] {
#ifdef __WXMAC__
        wxExecute(utf8("open " + folder));
#else
        wxFileName dir = wxFileName::DirName(utf8(folder));
        dir.MakeAbsolute();
        if (!wxLaunchDefaultApplication(dir.GetFullPath()))
            QB_LOG_DEBUG(log_, "no file manager could show {}", dir.GetFullPath().utf8_string());
#endif
    });
}

void chipInfoPanel::append_line(LineLevel level, const std::string& text) {
    QB_LOG_DEBUG(log_, "{}: {}", level_name(level), text);
    // The default style applies to text appended afterwards, so it is set before each line and
    // earlier lines keep their colour.
    log_field_->SetDefaultStyle(wxTextAttr(level_colour(level)));
    // The line break comes before the text, so after a clear the first line of the log is blank.
    log_field_->AppendText(utf8("\n" + text));
    log_field_->SetInsertionPointEnd();
    log_field_->ShowPosition(log_field_->GetLastPosition());
}

// The three buttons switch together, whichever action runs. This is not what prevents a double
// start: a click made before the worker's queued disable is drained still reaches press(), which
// refuses a busy slot itself.
void chipInfoPanel::enable_buttons(bool enabled) {
    QB_LOG_DEBUG(log_, "actions {}", enabled ? "enabled" : "disabled");
    for (wxButton* b : {chip_info_, read_flash_, read_efuse_}) b->Enable(enabled);
}

// Trims the box's text first, so " COM7 " is stored as "COM7"; a blank box stores an empty port.
void chipInfoPanel::take_port() { tool_->set_port(port_from_text(port_->GetValue().utf8_string())); }

void chipInfoPanel::OnButton_ChipInfo(wxCommandEvent&) { tool_->press(ToolAction::ChipInfo); }

// The texts must be stored before press(), since the worker copies them as it starts. Later edits
// in the two fields have no effect until the next press.
void chipInfoPanel::OnButton_ReadFlash(wxCommandEvent&) {
    tool_->set_read_texts(address_->GetValue().utf8_string(), size_->GetValue().utf8_string());
    tool_->press(ToolAction::ReadFlash);
}

void chipInfoPanel::OnButton_ReadEfuse(wxCommandEvent&) { tool_->press(ToolAction::ReadEfuse); }

void chipInfoPanel::OnCombo_PortDropdown(wxCommandEvent& event) {
    // The typed text stays: a pseudo-terminal or rfc2217:// name is never listed.
    const wxString typed = port_->GetValue();
    wxArrayString names;
    try {
        for (const auto& p : zantool::serial::list_ports()) names.Add(utf8(p.device));
    } catch (const std::exception& e) {
        QB_LOG_ERROR(log_, "cannot list serial ports: {}", e.what());
    }
    // Set() replaces the items and can lose the edit text, hence the copy taken above. SetValue()
    // raises wxEVT_TEXT, so OnCombo_PortChosen stores the same name once more. When listing fails
    // the list ends up empty, but the name survives.
    port_->Set(names);
    port_->SetValue(typed);
    event.Skip();
}

// Serves selection, close-up and typing alike. It rereads the box and ignores the event's own
// data, so several events for one choice just store the same port again.
void chipInfoPanel::OnCombo_PortChosen(wxCommandEvent& event) {
    take_port();
    event.Skip();
}

void chipInfoPanel::OnChoice_Baud(wxCommandEvent& event) {
    tool_->set_baud(baud_from_text(baud_->GetStringSelection().utf8_string()));
    event.Skip();
}

} // namespace quorben::tools
