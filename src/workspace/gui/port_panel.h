// One port of a download page (the per-port panel "DownloadPanel n"): port
// and rate boxes, START / STOP / ERASE, the state tile, the MAC box, the
// progress bar and, on the factory page, the PASS/FAIL counters. The job runs
// on the page's PortRunner; this panel reads the port's snapshot every 100 ms
// and never waits on it.
#pragma once

#include "config/my_logger.h"
#include "workspace/gui/panel_context.h"
#include "workspace/page_warnings.h"
#include "workspace/port_activity.h"
#include "workspace/port_choice.h"
#include "workspace/port_runner.h"
#include "workspace/port_settings.h"
#include "workspace/port_view.h"

#include <wx/panel.h>
#include <wx/timer.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

class wxButton;
class wxChoice;
class wxComboBox;
class wxGauge;
class wxStaticText;
class wxTextCtrl;

namespace quorben::workspace::gui {

class ImageListPanel;
class FlashSettingsPanel;

// The working copies' folder of this process (workspace/run_folder.h).
const std::filesystem::path& process_run_folder();

// Asks before the chips on `ports` are erased; true when the operator agrees.
bool confirm_erase(wxWindow* parent, const std::vector<ErasePort>& ports);

// What every port of one page shares.
struct PortShared {
    PanelContext ctx;
    PortRunner& runner;
    ImageListPanel& images;
    FlashSettingsPanel& flash;
    PortClaims& claims; // of the whole process
    // Called when a port's counters are cleared (the page's line summary follows them).
    std::function<void(int num)> counters_cleared;
};

class PortPanel : public wxPanel {
public:
    PortPanel(wxWindow* parent, int num, PortShared& shared);
    ~PortPanel() override;

    int num() const { return num_; }
    // The factory counters as shown (loaded, counted, cleared).
    const PassFail& counters() const { return counters_; }
    // This port as the erase question names it: its number and the port in its box.
    ErasePort erase_port() const;
    // "START" (erase_only false) and "ERASE" (true); also START/ERASE ALL
    // and the automatic restart.
    void start_func(bool erase_only);
    // "STOP": the stop request, then the panel's reset.
    void stop();
    // The close sequence: the stop request only.
    void stop_request();
    void save_config();

    // From the page's drain of the runner.
    void on_finished(const PortOutcome& outcome);
    void on_message(const engine::MessageRequest& request, const std::shared_ptr<engine::MessageReply>& reply);
    // The runner started the job again by itself (automatic mode).
    void on_restarted();

private:
    void build();
    void load_settings();
    void reset();
    void clear_chip_view(); // progress and MAC box: ready for the next chip
    void poll();
    void show_state(int state);
    void show_tile(const TileLook& look);
    void show_problem(const std::string& text);
    void show_activity(const std::string& text); // the running port's clock; empty clears it
    void refresh_port_list();
    void take_port_from_box();
    void show_port_name();
    void show_station_mac(const std::string& mac);
    void show_counters();
    PortSeat seat() const { return {shared_.ctx.name, num_}; }

    const int num_;
    PortShared& shared_;
    config::Logger log_;
    PortSettings settings_;
    PassFail counters_;
    std::vector<PortEntry> entries_;
    std::vector<std::string> job_images_; // the operator's images of the last start, for the failure note
    int shown_state_ = -1;                // the last state drawn; -1: the next poll draws
    bool mac_shown_ = false;
    PortActivity activity_;
    bool activity_shown_ = false; // the note line holds the clock, not a problem

    wxTextCtrl* tile_ = nullptr;
    wxTextCtrl* mac_ = nullptr;
    wxTextCtrl* pass_ = nullptr;
    wxTextCtrl* fail_ = nullptr;
    wxButton* start_ = nullptr;
    wxButton* stop_ = nullptr;
    wxButton* erase_ = nullptr;
    wxComboBox* port_box_ = nullptr;
    wxChoice* baud_ = nullptr;
    wxGauge* progress_ = nullptr;
    wxStaticText* note_ = nullptr;
    wxTimer poll_timer_;
};

// The port frame (DownloadSubPanel): a plain panel holding one port panel.
class DownloadSubPanel : public wxPanel {
public:
    DownloadSubPanel(wxWindow* parent, int num, PortShared& shared);
    PortPanel* panel_download = nullptr;
};

} // namespace quorben::workspace::gui
