// The main window: notebook of download pages (and the chip information page
// in development mode), Help menu, update check and the close sequence.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/timer.h>

#include "app/update_check.h"
#include "app/workspace_page.h"
#include "config/my_logger.h"

class wxAuiNotebook;
class wxAuiNotebookEvent;

namespace quorben::app {

class downloadToolFrame final : public wxFrame {
public:
    downloadToolFrame(wxWindow* parent, const std::string& chip, const std::string& work_mode,
                      const std::string& download_mode);

    // With ports running, asks first (No: nothing happens). Then saves every
    // page's settings, stops every port, waits for the stopped jobs to end and
    // write their logs, and ends the process with status 0.
    void OnCloseWindow(wxCloseEvent& event);

private:
    void apply_page_rule(int page);
    wxSize fitting_size(const WorkspacePage& page) const;
    void OnPageChanged(wxAuiNotebookEvent& event);
    void OnMenu_OnlineDocumentation(wxCommandEvent& event);
    void OnMenu_CheckForUpdate(wxCommandEvent& event);
    void on_update_answer(const UpdateResult& result);
    void show_update_result(const UpdateResult& result);
    // "SPIDownload port 1", one per running job.
    std::vector<std::string> running_ports() const;
    void finish_close();

    std::string chip_;
    std::string work_mode_;
    std::string download_mode_;
    config::Logger log_;
    UpdateSettings update_;
    wxAuiNotebook* notebook_ = nullptr;
    std::vector<WorkspacePage*> download_pages_; // owned by the notebook
    bool closing_ = false;
    wxTimer close_timer_;
    std::chrono::steady_clock::time_point close_deadline_;
    // Last member: destroyed (its check stopped and its thread joined) first.
    BackgroundUpdateCheck update_check_;
};

} // namespace quorben::app
