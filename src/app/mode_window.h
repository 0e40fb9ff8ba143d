// The mode window: chip model, work mode and load mode, then "OK".
#pragma once

#include <string>

#include <wx/frame.h>

#include "app/mode_selection.h"
#include "app/mode_window_layout.h"

class wxChoice;

namespace quorben::app {

class downloadToolFrame;

class Menu final : public wxFrame {
public:
    Menu();

private:
    void OnChoice_ChipType(wxCommandEvent& event);
    void OnChoice_WorkMode(wxCommandEvent& event);
    void OnChoice_LoadMode(wxCommandEvent& event);
    void OnButton_Ok(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void update_load_mode_enable();

    ModeSelection selection_;
    wxChoice* chip_choice_ = nullptr;
    wxChoice* work_choice_ = nullptr;
    wxChoice* load_choice_ = nullptr;
    downloadToolFrame* main_ = nullptr; // child of this window, built on "OK"
};

} // namespace quorben::app
