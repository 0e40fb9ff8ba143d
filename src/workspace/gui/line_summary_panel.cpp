/*
 * Shows the figures of all ports as a few text labels and brings them up to date once a second.
 * The constructor creates the labels, fills them once and then starts the timer; each tick runs
 * refresh(), which asks the summary for current figures and rewrites the labels whose text
 * differs. The line records appear once watch_line_records() has supplied their source. The layout
 * is redone only after a text change, and the parent's only when the height differs too.
 */
#include "workspace/gui/line_summary_panel.h"

#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace quorben::workspace::gui {

namespace {
constexpr int kRefreshMs = 1000;
// Up to ten ports in one column of the cycle table; more go in two side by side.
constexpr std::size_t kRowsPerColumn = 10;
constexpr const char* kColumnGap = "    ";

// A string_view need not end in a zero byte, so the length is passed along.
wxString utf8(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }

std::string cycle_table(const LineFigures& f) {
    const std::size_t n = f.ports.size();
    // Rounded up so that the left column takes the odd port: 13 ports give 7 rows, with 0 to 6 on
    // the left and 7 to 12 on the right. In the last row 6 + 7 is not below 13, so its right side
    // stays empty.
    const std::size_t rows = n > kRowsPerColumn ? (n + 1) / 2 : n;
    const bool two = n > kRowsPerColumn;
    std::string out(kCycleHeader);
    if (two) out += kColumnGap + std::string(kCycleHeader);
    for (std::size_t r = 0; r < rows; ++r) {
        out += "\n" + cycle_row(f.ports[r]);
        if (two && r + rows < n) out += kColumnGap + cycle_row(f.ports[r + rows]);
    }
    return out;
}
} // namespace

LineSummaryPanel::LineSummaryPanel(wxWindow* parent, const LineSummary& summary)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "line_summary"), summary_(summary) {
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Line summary");
    wxWindow* area = box->GetStaticBox();
    const auto text = [&](const char* name) {
        auto* t = new wxStaticText(area, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, name);
        box->Add(t, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 3);
        return t;
    };
    totals_ = text("line_totals");
    totals_->SetFont(totals_->GetFont().Bold());
    totals_->SetToolTip("PASS and FAIL of every port since its counters were cleared");
    rate_ = text("line_rate");
    rate_->SetToolTip("passed chips per hour");
    cycles_ = text("line_cycles");
    // The table is aligned with blanks, which needs a fixed-width font.
    cycles_->SetFont(wxFont(wxFontInfo(cycles_->GetFont().GetPointSize()).Family(wxFONTFAMILY_TELETYPE)));
    cycles_->SetToolTip("each port's last and mean cycle time (m:ss), START to the job's end");
    suspects_ = text("line_suspects");
    suspects_->SetForegroundColour(*wxRED);
    suspects_->SetFont(suspects_->GetFont().Bold());
    line_records_ = text("line_records");
    line_records_->SetToolTip("every station of the line, from the line database");
    SetSizer(box);
    refresh();
    timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { refresh(); });
    timer_.Start(kRefreshMs);
}

// Stopped first, so that no tick calls refresh() while the panel is being taken down.
LineSummaryPanel::~LineSummaryPanel() { timer_.Stop(); }

void LineSummaryPanel::watch_line_records(std::shared_ptr<const LineRecordWatch> watch) {
    // Refreshing at once saves waiting for the next tick.
    watch_ = std::move(watch);
    refresh();
}

void LineSummaryPanel::refresh() {
    const LineFigures f = summary_.figures(LineSummary::Clock::now());
    bool changed = false;
    const auto show = [&changed](wxStaticText* t, const std::string& text) {
        const wxString label = utf8(text);
        // An equal text leaves changed false, so a second without news costs no layout.
        if (t->GetLabel() == label) return;
        t->SetLabel(label);
        changed = true;
    };
    show(totals_, totals_text(f));
    show(rate_, rate_text(f));
    show(cycles_, cycle_table(f));
    std::string suspects;
    std::string macs;
    for (const PortFigures& p : f.ports) {
        if (!p.fixture_suspect) continue;
        // The line break goes before every entry but the first, so neither text ends in an empty
        // line.
        suspects += (suspects.empty() ? "" : "\n") + suspect_text(p);
        macs += fmt::format("{}port {}: {}", macs.empty() ? "" : "\n", p.num, fmt::join(p.suspect_macs, ", "));
    }
    show(suspects_, suspects);
    // Without a watch the label is left as it is.
    if (watch_) {
        const std::string waiting = watch_->waiting_text();
        show(line_records_, watch_->line_text() + (waiting.empty() ? "" : "\n" + waiting));
    }
    // Set before the early return below, so the tooltip is renewed even when no label changed.
    suspects_->SetToolTip(utf8(macs.empty() ? std::string() : "the three chips: " + macs));
    if (!changed) return;
    // The labels' sizes follow their texts; the page is laid out again only
    // when the box needs another height (a suspect line came or went).
    const int height = GetBestSize().y;
    Layout();
    if (height != laid_out_height_ && GetParent() != nullptr) GetParent()->Layout();
    laid_out_height_ = height;
}

} // namespace quorben::workspace::gui
