/*
 * Builds the download page of a chip and drives its ports: the image list, the flash settings, one
 * port or a factory grid, and the line summary. The ports share one PortRunner, whose workers wake
 * the page; drain() then delivers the events on the GUI thread through Observer to the port with
 * that number and, for finished jobs, to the summary. A start of all ports goes through the queue
 * pending_starts_, one port per step, and both ways of stopping all ports empty that queue first.
 */
#include "workspace/gui/download_main_panel.h"

#include "config/param_save_load.h"
#include "workspace/gui/crc_panel.h"
#include "workspace/gui/flash_settings_panel.h"
#include "workspace/gui/image_list_panel.h"
#include "workspace/gui/line_summary_panel.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <fmt/format.h>

namespace quorben::workspace::gui {

namespace {
constexpr int kDefaultMultiCol = 2;
constexpr int kPortsPerColumn = 5;
constexpr int kMaxColumns = 4;
const wxSize kAllButtonSize(90, 90);

// One registry for the process: the spi and hspi pages may not share a port either.
PortClaims& process_port_claims() {
    static PortClaims claims;
    return claims;
}
} // namespace

// multi_col 2 gives 2 columns and 10 ports; 6 is cut to 4 columns and 20 ports. Without columns
// one port is still returned, since the constructor relies on dlp_list.front().
PortLayout port_layout(bool factory, int multi_col) {
    if (!factory) return {0, 1};
    if (multi_col < 1) return {0, 1};
    const int columns = std::min(multi_col, kMaxColumns);
    return {columns, columns * kPortsPerColumn};
}

// Carries the runner's events to the page. Ports are looked up by number at each event, so a
// number that is not listed is handled instead of reaching a stale pointer.
class ZanDownloadPanel::Observer final : public PortObserver {
public:
    explicit Observer(ZanDownloadPanel& page) : page_(page) {}
    // With no port to ask, the request is answered Ok here so that it does not stay open.
    void on_message(const PortRef& ref, const engine::MessageRequest& request,
                    const std::shared_ptr<engine::MessageReply>& reply) override {
        if (PortPanel* p = page_.port(ref.num))
            p->on_message(request, reply);
        else
            reply->answer(engine::MessageAnswer::Ok);
    }
    // The port is told before the summary, and a factory page's summary gets the job even when no
    // port is listed.
    void on_finished(const PortOutcome& outcome) override {
        if (PortPanel* p = page_.port(outcome.num)) p->on_finished(outcome);
        page_.record_line(outcome);
    }
    void on_restarted(const PortRef& ref) override {
        if (PortPanel* p = page_.port(ref.num)) p->on_restarted();
    }

private:
    ZanDownloadPanel& page_;
};

ZanDownloadPanel::ZanDownloadPanel(wxWindow* parent, const PanelContext& ctx)
    : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHSCROLL | wxVSCROLL,
                       wxString::Format("download_page_%s", ctx.name)),
      ctx_(ctx) {
    log_ = config::logger_init(fmt::format("ZanDownloadPanel_{}_{}", ctx_.chip, ctx_.name), ctx_.chip, ctx_.name);
    mac_save_enable_ = config::conf_get_bool("MAC_SAVE", "mac_save_enable", false, ctx_.chip, "utility");
    multi_col_ =
        static_cast<int>(config::conf_get_int("MULTI_UI_CONFIG", "multi_col", kDefaultMultiCol, ctx_.chip, ctx_.name));

    RunnerOptions options;
    options.chip = ctx_.chip;
    options.panel = ctx_.name;
    options.load_mode = ctx_.load_mode;
    options.factory = ctx_.factory;
    // Workers call this; the drain runs on the GUI thread.
    options.wake = [this] { CallAfter(&ZanDownloadPanel::drain); };
    std::shared_ptr<records::LineRecorder> recorder;
    // A rejected recorder setup is reported and the page goes on with a null recorder; other
    // exceptions leave the constructor.
    try {
        recorder = records::make_line_recorder(ctx_.chip);
    } catch (const std::invalid_argument& e) {
        QB_LOG_ERROR(log_, "no line record: {}", e.what());
        wxMessageBox(wxString::FromUTF8(e.what()), "Line record", wxOK | wxICON_ERROR);
    }
    options.recorder = recorder;
    runner_ = std::make_unique<PortRunner>(std::move(options));
    observer_ = std::make_unique<Observer>(*this);

    panel_path = new ImageListPanel(this, ctx_);
    panel_spi = new FlashSettingsPanel(this, ctx_, *panel_path);
    // Needs the runner and both panels, and is needed by each port, which fixes its place between
    // them.
    shared_ =
        std::make_unique<PortShared>(PortShared{ctx_, *runner_, *panel_path, *panel_spi, process_port_claims(), {}});
    if (ctx_.factory) {
        line_ = std::make_unique<LineSummary>(LineSummary::Clock::now());
        // The callback exists before line_panel_ does, hence the null test.
        shared_->counters_cleared = [this](int num) {
            line_->clear(num);
            if (line_panel_) line_panel_->refresh();
        };
    }

    const PortLayout layout = port_layout(ctx_.factory, multi_col_);
    for (int num = 1; num <= layout.ports; ++num) dlp_list.push_back(new DownloadSubPanel(this, num, *shared_));

    if (!ctx_.factory) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel_path, 0, wxEXPAND | wxALL, 2);
        sizer->Add(panel_spi, 0, wxEXPAND | wxALL, 2);
        sizer->Add(dlp_list.front(), 0, wxEXPAND | wxALL, 2);
        SetSizer(sizer);
    } else {
        auto* all = new wxStaticBoxSizer(wxHORIZONTAL, this, "opt");
        const auto button = [&](const char* label, const char* name, auto action) {
            auto* b = new wxButton(all->GetStaticBox(), wxID_ANY, label, wxDefaultPosition, kAllButtonSize, 0,
                                   wxDefaultValidator, name);
            b->Bind(wxEVT_BUTTON, action);
            all->Add(b, 0, wxALL, 4);
            return b;
        };
        button("START\n\rALL", "start_all", [this](wxCommandEvent&) { start_all(false); });
        button("STOP\n\rALL", "stop_all", [this](wxCommandEvent&) {
            pending_starts_.clear();
            for (PortPanel* p : ports()) p->stop();
        });
        wxButton* erase = button("ERASE\n\rALL", "erase_all", [this](wxCommandEvent&) {
            // The question is shown from the event loop, not inside the press.
            CallAfter(&ZanDownloadPanel::erase_all);
        });
        erase->Enable(config::conf_get_bool("DOWNLOAD", "erase_button_en", true, ctx_.chip, ctx_.name));
        auto* crc = new CrcPanel(this, ctx_, *panel_path);
        // Counters the ports already hold go into the summary before its panel is made.
        for (PortPanel* p : ports()) line_->seed(p->num(), p->counters());
        line_panel_ = new LineSummaryPanel(this, *line_);
        if (recorder)
            line_panel_->watch_line_records(std::make_shared<LineRecordWatch>(recorder, recorder->conninfo()));

        auto* left = new wxBoxSizer(wxVERTICAL);
        left->Add(panel_path, 0, wxEXPAND | wxALL, 2);
        left->Add(panel_spi, 0, wxEXPAND | wxALL, 2);
        left->Add(all, 0, wxEXPAND | wxALL, 2);
        left->Add(crc, 0, wxEXPAND | wxALL, 2);
        left->Add(line_panel_, 0, wxEXPAND | wxALL, 2);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(left, 0, wxEXPAND);
        for (int c = 0; c < layout.columns; ++c) {
            auto* column = new wxBoxSizer(wxVERTICAL);
            // Filled column by column: column 1, row 2 is index 1 * 5 + 2 = 7, which is port 8.
            for (int i = 0; i < kPortsPerColumn; ++i)
                column->Add(dlp_list[static_cast<std::size_t>(c * kPortsPerColumn + i)], 0, wxEXPAND | wxALL, 1);
            row->Add(column, 0, wxEXPAND);
        }
        // multi_col below 1: port 1 exists, is placed nowhere and is no port of the list.
        if (layout.columns == 0) {
            dlp_list.front()->Hide();
            dlp_list.clear();
        }
        SetSizer(row);
    }
    // Needs the page's sizer in place, and must come before FitInside so that the banner counts in
    // the scrolled size.
    show_security_banner();
    SetScrollRate(10, 10);
    FitInside();
    start_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { start_next(); });
}

ZanDownloadPanel::~ZanDownloadPanel() {
    start_timer_.Stop();
    // The ports go first: none may reach the runner while it stops its jobs.
    DestroyChildren();
    // The windows are gone, so no later lookup may find their pointers.
    dlp_list.clear();
    runner_.reset();
}

wxSize ZanDownloadPanel::content_size() const { return GetSizer() ? GetSizer()->GetMinSize() : GetBestSize(); }

// Derived from dlp_list at each call, so a cleared list gives no ports.
std::vector<PortPanel*> ZanDownloadPanel::ports() const {
    std::vector<PortPanel*> out;
    out.reserve(dlp_list.size());
    for (DownloadSubPanel* f : dlp_list) out.push_back(f->panel_download);
    return out;
}

PortPanel* ZanDownloadPanel::port(int num) {
    for (PortPanel* p : ports())
        if (p->num() == num) return p;
    return nullptr;
}

// Replaces whatever is still queued; the erase flag holds for the whole queue. The first port
// starts within this call, the others from the timer.
void ZanDownloadPanel::start_all(bool erase_only) {
    pending_starts_.clear();
    for (PortPanel* p : ports()) pending_starts_.push_back(p->num());
    pending_erase_ = erase_only;
    start_next();
}

// Takes one port per call: with ports 1, 2 and 3 queued, the first call starts 1 and leaves 2 and
// 3 to two timer ticks. An emptied queue ends the chain, so a tick after a stop does nothing.
void ZanDownloadPanel::start_next() {
    if (pending_starts_.empty()) return;
    const int num = pending_starts_.front();
    pending_starts_.pop_front();
    if (PortPanel* p = port(num)) p->start_func(pending_erase_);
    // A timer, not a queued call: input and paint are served before it fires.
    if (!pending_starts_.empty()) start_timer_.StartOnce(1);
}

void ZanDownloadPanel::erase_all() {
    // Ports with a running job are left out of the question.
    std::vector<ErasePort> asked;
    for (PortPanel* p : ports())
        if (!runner_->running(p->num())) asked.push_back(p->erase_port());
    if (!asked.empty() && !confirm_erase(this, asked)) return;
    start_all(true);
}

// Shows nothing when there is no text; a failed read supplies a warning text itself, so it cannot
// be mistaken for that case.
void ZanDownloadPanel::show_security_banner() {
    std::optional<std::string> text;
    try {
        text = security_banner_text(ctx_.chip);
    } catch (const std::exception& e) {
        QB_LOG_ERROR(log_, "the security settings cannot be read: {}", e.what());
        text = "The security settings cannot be read: see the log before writing any chip.";
    }
    if (!text) return;
    // Above everything else, as wide as the page's controls, for as long as the page lives.
    const int width = GetSizer()->GetMinSize().x;
    auto* banner = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(*text), wxDefaultPosition, wxDefaultSize, 0,
                                    "security_banner");
    banner->SetBackgroundColour(wxColour(200, 0, 0));
    banner->SetForegroundColour(*wxWHITE);
    banner->SetFont(banner->GetFont().Bold());
    // A page 600 wide wraps at 592; one narrower than 308 wraps at 300.
    banner->Wrap(std::max(width - 8, 300));
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(banner, 0, wxEXPAND | wxALL, 2);
    wxSizer* page = GetSizer();
    // Detaches the page's sizer without deleting it, so that it can be nested in the new one;
    // SetSizer(outer) alone would delete it.
    SetSizer(nullptr, false);
    outer->Add(page, 1, wxEXPAND);
    SetSizer(outer);
}

// Off the factory page line_ is null and nothing is recorded.
void ZanDownloadPanel::record_line(const PortOutcome& outcome) {
    if (!line_) return;
    line_->record(outcome.num,
                  JobRecord{outcome.state, outcome.seconds, outcome.identity.ZAN_MAC, outcome.kind == JobKind::Erase},
                  LineSummary::Clock::now());
    if (line_panel_) line_panel_->refresh();
}

// Runs from the CallAfter posted by the workers; the test covers a page without a runner.
void ZanDownloadPanel::drain() {
    if (runner_) runner_->drain(*observer_);
}

void ZanDownloadPanel::OnSave() {
    for (PortPanel* p : ports()) p->save_config();
    // The image list is saved only when it checks out; the other settings are saved either way.
    if (panel_path->check_all()) panel_path->save_settings();
    panel_spi->save_settings();
    if (!config::conf_save_param(ctx_.chip, "utility", "MAC_SAVE", {{"mac_save_enable", mac_save_enable_}}))
        QB_LOG_ERROR(log_, "the MAC recording setting (MAC_SAVE) could not be saved");
}

void ZanDownloadPanel::stop_all() {
    // Emptied before the ports stop, or a pending timer tick would start the next one afterwards.
    pending_starts_.clear();
    for (PortPanel* p : ports()) p->stop();
    runner_->stop_all();
}

std::vector<int> ZanDownloadPanel::running_ports() const {
    std::vector<int> out;
    for (const PortPanel* p : ports())
        if (runner_->running(p->num())) out.push_back(p->num());
    return out;
}

// A zero timeout asks for the present state without holding up the GUI thread.
bool ZanDownloadPanel::workers_ended() { return runner_->wait_idle(std::chrono::milliseconds(0)); }

bool ZanDownloadPanel::port1_shows_secure_warning() {
    // Modal on the GUI thread: the operator confirms before any port can start.
    return runner_->show_secure_warning(1, [this](const engine::SecureWarning& w) {
        wxMessageBox(wxString::FromUTF8(w.text), wxString::FromUTF8(w.title), wxOK | wxICON_WARNING, this);
    });
}

} // namespace quorben::workspace::gui
