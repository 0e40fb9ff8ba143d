// The chip information page ("chipInfoDump") of the development work mode:
// port and baud rate, the flash region to read, the three action buttons and
// a log field. It only shows state and forwards events: the actions, their
// threads and the port live in ChipInfoTool.
#pragma once

#include "config/my_logger.h"
#include "tools/chip_info_tool.h"

#include <memory>
#include <string>

#include <wx/panel.h>

class wxButton;
class wxChoice;
class wxComboBox;
class wxCommandEvent;
class wxTextCtrl;

namespace quorben::tools {

class chipInfoPanel final : public wxPanel, private ChipInfoView {
public:
    // name: the panel name ("utility"); chip: dash-less chip model.
    chipInfoPanel(wxWindow* parent, const std::string& name, const std::string& chip);
    ~chipInfoPanel() override;

private:
    // ChipInfoView: called on the GUI thread (the tool's drain, or a press).
    void show_line(LineLevel level, const std::string& text) override;
    void set_actions_enabled(bool enabled) override;
    void clear_log() override;
    void open_folder(const std::string& folder) override;

    void append_line(LineLevel level, const std::string& text);
    void enable_buttons(bool enabled);
    void take_port();

    void OnButton_ChipInfo(wxCommandEvent& event);
    void OnButton_ReadFlash(wxCommandEvent& event);
    void OnButton_ReadEfuse(wxCommandEvent& event);
    void OnCombo_PortDropdown(wxCommandEvent& event);
    void OnCombo_PortChosen(wxCommandEvent& event);
    void OnChoice_Baud(wxCommandEvent& event);

    std::string chip_;
    config::Logger log_;
    wxComboBox* port_ = nullptr;
    wxChoice* baud_ = nullptr;
    wxTextCtrl* address_ = nullptr;
    wxTextCtrl* size_ = nullptr;
    wxButton* chip_info_ = nullptr;
    wxButton* read_flash_ = nullptr;
    wxButton* read_efuse_ = nullptr;
    wxTextCtrl* log_field_ = nullptr;
    // Last member: its workers are joined before the controls go.
    std::unique_ptr<ChipInfoTool> tool_;
};

} // namespace quorben::tools
