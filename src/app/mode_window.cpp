#include "app/mode_window.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include "app/zan_download_frame.h"

namespace quorben::app {

namespace {

template <typename Table, typename Field>
wxArrayString labels(const Table& table, Field field) {
    wxArrayString out;
    for (const auto& row : table) out.Add(wxString::FromUTF8(std::string(row.*field).c_str()));
    return out;
}

} // namespace

// The default style keeps the resize border: on GTK a non-resizable frame
// whose controls sit at fixed positions collapses to 1x1 pixels when no
// window manager runs (kiosk stations, Xvfb). The size is the whole
// window's, borders and title bar included; the controls fit the client
// area that a window manager leaves inside it.
Menu::Menu()
    : wxFrame(nullptr, wxID_ANY, "DOWNLOAD TOOL MODE", wxDefaultPosition,
              wxSize(ModeWindowLayout::kWidth, ModeWindowLayout::kHeight), wxDEFAULT_FRAME_STYLE) {
    using L = ModeWindowLayout;
    auto* panel = new wxPanel(this, wxID_ANY);
    const auto row = [&](int index, const char* label, const wxArrayString& items) {
        const int y = L::kFirstRowY + index * L::kRowStep;
        new wxStaticText(panel, wxID_ANY, label, wxPoint(L::kLabelX, y + 6));
        auto* choice = new wxChoice(panel, wxID_ANY, wxPoint(L::kChoiceX, y), wxSize(L::kChoiceWidth, -1), items);
        choice->SetSelection(0);
        return choice;
    };
    chip_choice_ = row(0, "ChipType:", labels(zantool::kChipTable, &zantool::ChipInfo::display_name));
    work_choice_ = row(1, "WorkMode:", labels(work_mode_maps, &ModeChoice::label));
    load_choice_ = row(2, "LoadMode:", labels(download_type_maps, &ModeChoice::label));
    auto* ok = new wxButton(panel, wxID_OK, "OK", wxPoint(L::kOkX, L::kOkY), wxSize(L::kOkWidth, L::kOkHeight));

    chip_choice_->Bind(wxEVT_CHOICE, &Menu::OnChoice_ChipType, this);
    work_choice_->Bind(wxEVT_CHOICE, &Menu::OnChoice_WorkMode, this);
    load_choice_->Bind(wxEVT_CHOICE, &Menu::OnChoice_LoadMode, this);
    ok->Bind(wxEVT_BUTTON, &Menu::OnButton_Ok, this);
    Bind(wxEVT_CLOSE_WINDOW, &Menu::OnClose, this);

    SetSize(L::kWidth, L::kHeight);
    update_load_mode_enable();
    Centre();
}

void Menu::update_load_mode_enable() { load_choice_->Enable(selection_.load_mode_enabled()); }

void Menu::OnChoice_ChipType(wxCommandEvent&) {
    selection_.select_chip(chip_choice_->GetSelection());
    update_load_mode_enable();
}

void Menu::OnChoice_WorkMode(wxCommandEvent&) { selection_.select_work_mode(work_choice_->GetSelection()); }

void Menu::OnChoice_LoadMode(wxCommandEvent&) { selection_.select_download_mode(load_choice_->GetSelection()); }

void Menu::OnButton_Ok(wxCommandEvent&) {
    if (main_ == nullptr) {
        main_ = new downloadToolFrame(this, selection_.chip_model(), selection_.work_mode_value(),
                                      selection_.load_mode_value());
        main_->Show();
    }
    Hide();
}

void Menu::OnClose(wxCloseEvent& event) {
    if (main_ != nullptr) {
        wxCloseEvent close(wxEVT_CLOSE_WINDOW, main_->GetId());
        main_->OnCloseWindow(close); // ends the process
        return;
    }
    event.Skip(); // default handling destroys the window; the main loop then ends
}

} // namespace quorben::app
