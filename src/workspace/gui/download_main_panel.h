// A download page (ZanDownloadPanel): the image list, the flash settings and
// the ports. The development page has port 1; the factory page has one to
// four columns of five ports, the all-ports buttons and the CRC box. The
// page owns the PortRunner on which every port's job runs, and hands the
// runner's events to the port panels on the GUI thread.
#pragma once

#include "config/my_logger.h"
#include "workspace/gui/panel_context.h"
#include "workspace/gui/port_panel.h"
#include "workspace/line_summary.h"
#include "workspace/port_runner.h"

#include <wx/scrolwin.h>
#include <wx/timer.h>

#include <deque>
#include <memory>
#include <vector>

namespace quorben::workspace::gui {

class ImageListPanel;
class FlashSettingsPanel;
class LineSummaryPanel;

// The column count of the factory page and the ports it gives: 1 to 4
// columns of five ports; 4 or more gives four, below 1 gives port 1 alone.
struct PortLayout {
    int columns = 0;
    int ports = 1;
};
PortLayout port_layout(bool factory, int multi_col);

class ZanDownloadPanel : public wxScrolledWindow {
public:
    ZanDownloadPanel(wxWindow* parent, const PanelContext& ctx);
    ~ZanDownloadPanel() override;

    // Every port's settings, the image list when it checks out, the flash
    // settings and the MAC-saving switch.
    void OnSave();
    // What STOP does, on every port (no automatic restart follows); does not wait.
    void stop_all();
    // The port numbers whose job runs.
    std::vector<int> running_ports() const;
    // No job's worker is still at work: every job's log is written.
    bool workers_ended();
    int multi_col() const { return multi_col_; }
    // Port 1's engine: it may warn about the chip's security and answers true then.
    bool port1_shows_secure_warning();
    // The size that shows every control of the page uncut.
    wxSize content_size() const;

    ImageListPanel* panel_path = nullptr;
    FlashSettingsPanel* panel_spi = nullptr;
    std::vector<DownloadSubPanel*> dlp_list; // the port frames, in port order

private:
    class Observer;
    void drain();
    std::vector<PortPanel*> ports() const;
    PortPanel* port(int num);
    void start_all(bool erase_only);
    void start_next();
    void erase_all();
    // While secure boot or flash encryption is on: what burns, and whether keys are saved.
    void show_security_banner();
    void record_line(const PortOutcome& outcome);

    PanelContext ctx_;
    config::Logger log_;
    int multi_col_ = 2;
    bool mac_save_enable_ = false;
    std::unique_ptr<PortRunner> runner_;
    std::unique_ptr<Observer> observer_;
    std::unique_ptr<PortShared> shared_;
    // START ALL / ERASE ALL start one port per turn of the event loop, so that
    // the window answers between two starts.
    std::deque<int> pending_starts_;
    bool pending_erase_ = false;
    wxTimer start_timer_;
    // The factory page's line summary; null on a development page.
    std::unique_ptr<LineSummary> line_;
    LineSummaryPanel* line_panel_ = nullptr;
};

} // namespace quorben::workspace::gui
