// The factory page's line summary (box "Line summary"): PASS and FAIL totals
// with the yield, chips per hour, each port's last and mean cycle time, and
// in red the ports whose last three jobs failed on three chips. It shows what
// the page's LineSummary holds; the page records each finished job there and
// calls refresh(). A one-second timer redraws it too, since the rate falls
// as the passes age out of its window.
#pragma once

#include "workspace/line_record_watch.h"
#include "workspace/line_summary.h"

#include <wx/panel.h>
#include <wx/timer.h>

class wxStaticText;

namespace quorben::workspace::gui {

class LineSummaryPanel : public wxPanel {
public:
    LineSummaryPanel(wxWindow* parent, const LineSummary& summary);
    ~LineSummaryPanel() override;
    void refresh();
    // Shows the whole line's figures and the records waiting in the journal too.
    void watch_line_records(std::shared_ptr<const LineRecordWatch> watch);

private:
    const LineSummary& summary_;
    wxStaticText* totals_ = nullptr;
    wxStaticText* rate_ = nullptr;
    wxStaticText* cycles_ = nullptr;
    wxStaticText* suspects_ = nullptr;
    wxStaticText* line_records_ = nullptr;
    std::shared_ptr<const LineRecordWatch> watch_;
    wxTimer timer_;
    int laid_out_height_ = -1;
};

} // namespace quorben::workspace::gui
