/*
 * Runs one port of a download page: it builds the port's controls, starts and stops its jobs
 * through the shared runner and shows how they go. start_func() checks the image list, makes a job
 * and hands it to the runner; from then on a timer lets poll() read the runner's snapshot and
 * update tile, bar, note and MAC box. on_restarted(), on_finished() and on_message() take the
 * events a snapshot does not carry. The port's claim in shared_.claims has to be released on each
 * way out: a stop with no running job, a refused start, or a finish without restart.
 */
#include "workspace/gui/port_panel.h"

#include "engine/dl_state.h"
#include "workspace/gui/flash_settings_panel.h"
#include "workspace/gui/image_list_panel.h"
#include "workspace/job_request.h"
#include "workspace/run_folder.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/platinfo.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <fmt/format.h>

#include <algorithm>

namespace quorben::workspace::gui {

namespace {

using namespace engine;

constexpr int kPollMs = 100;
constexpr int kProgressRange = 1000; // the bar's range; the engine's byte counts are scaled to it
const wxSize kTileSize(74, 64);
const wxSize kFrameSize(300, 150);
const wxColour kProblemColour(255, 160, 160);

// Takes pointer and length, so the view need not end in a null. Bytes that are not valid UTF-8
// give an empty string.
wxString utf8(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }
wxColour colour_of(TileColour c) { return {c.r, c.g, c.b}; }

// Window names carry the port number, as in "mac_3" for port 3, so the same control can be told
// apart between ports.
wxString port_name(std::string_view what, int num) { return utf8(fmt::format("{}_{}", what, num)); }

// Adds one icon flag and one button set. answer_of() translates the id that the box built with
// this style returns.
long message_style(const MessageRequest& r) {
    long style = 0;
    switch (r.icon) {
        case MessageIcon::Error:
            style |= wxICON_ERROR;
            break;
        case MessageIcon::Warning:
            style |= wxICON_WARNING;
            break;
        case MessageIcon::Information:
            style |= wxICON_INFORMATION;
            break;
        case MessageIcon::Question:
            style |= wxICON_QUESTION;
            break;
    }
    switch (r.buttons) {
        case MessageButtons::Ok:
            style |= wxOK;
            break;
        case MessageButtons::OkCancel:
            style |= wxOK | wxCANCEL;
            break;
        case MessageButtons::YesNo:
            style |= wxYES_NO;
            break;
    }
    return style;
}

// wxID_OK has no case of its own: it and any id not listed become Ok.
MessageAnswer answer_of(int id) {
    switch (id) {
        case wxID_YES:
            return MessageAnswer::Yes;
        case wxID_NO:
            return MessageAnswer::No;
        case wxID_CANCEL:
            return MessageAnswer::Cancel;
        default:
            return MessageAnswer::Ok;
    }
}

// The states in which poll() may fill the MAC box. Any other state, such as ZAN_DL_IDLE, leaves
// the box for a later poll.
bool shows_chip(int state) {
    switch (state) {
        case ZAN_DL_DOWNLOADING:
        case ZAN_DL_VERIFY:
        case ZAN_DL_FINISH:
        case ZAN_DL_DETECT:
        case ZAN_DL_AUTO_RESTART:
            return true;
        default:
            return false;
    }
}

} // namespace

// One folder serves all ports of the process. If create() throws, the static stays uninitialised
// and the next call tries again, so a failed start can be repeated; start_func() catches the
// exception.
const std::filesystem::path& process_run_folder() {
    // Made at the first start; left behind when the window ends the process at
    // once, and swept by the next run.
    static const RunFolder folder = RunFolder::create();
    return folder.path();
}

// build() must come before load_settings(), which writes into the controls. The timer is only
// bound here; start_func() or on_restarted() sets it going.
PortPanel::PortPanel(wxWindow* parent, int num, PortShared& shared)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, port_name("port_panel", num)),
      num_(num),
      shared_(shared) {
    const PanelContext& ctx = shared_.ctx;
    log_ = config::logger_init(fmt::format("ZanDownloadPanel_{}_{}({})", ctx.chip, ctx.name, num_), ctx.chip, ctx.name);
    build();
    load_settings();
    // Timers without an owner handle their own events.
    poll_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { poll(); });
}

// The timer's handler holds this panel's pointer, so no tick may arrive once the members start to
// go.
PortPanel::~PortPanel() { poll_timer_.Stop(); }

void PortPanel::build() {
    const bool factory = shared_.ctx.factory;
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, wxString::Format("DownloadPanel %d", num_));
    // The controls are children of the static box, not of the panel, as wxWidgets advises for a
    // wxStaticBoxSizer.
    wxWindow* area = box->GetStaticBox();

    tile_ = new wxTextCtrl(area, wxID_ANY, wxEmptyString, wxDefaultPosition, kTileSize,
                           wxTE_MULTILINE | wxTE_READONLY | wxTE_NO_VSCROLL | wxBORDER_NONE, wxDefaultValidator,
                           port_name("state", num_));
    tile_->SetFont(wxFont(wxFontInfo(12)));
    tile_->SetToolTip(wxString::Format("state of port %d", num_));
    // At least the tile's size, and room for its longest text in this system's font.
    const wxSize text = tile_->GetTextExtent(" Verifying ");
    // The larger value wins on each axis. With a text of 60 by 20 pixels, the width stays 74 (60 +
    // 8 is less) and the height becomes 68 (20 * 3 + 8) instead of 64.
    tile_->SetMinSize(wxSize(std::max(kTileSize.x, text.x + 8), std::max(kTileSize.y, text.y * 3 + 8)));

    mac_ = new wxTextCtrl(area, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                          wxTE_MULTILINE | wxTE_READONLY, wxDefaultValidator, port_name("mac", num_));
    mac_->SetToolTip(wxString::Format("MAC of port %d", num_));
    // Read-only boxes: Tab goes from control to control past them (a click
    // still focuses the MAC box, to copy a MAC).
    tile_->DisableFocusFromKeyboard();
    mac_->DisableFocusFromKeyboard();

    auto* top = new wxBoxSizer(wxHORIZONTAL);
    top->Add(tile_, 0, wxALL, 2);
    if (factory) {
        mac_->SetMinSize(wxSize(110, kTileSize.y));
        top->Add(mac_, 0, wxALL, 2);
        auto* counts = new wxFlexGridSizer(2, 2, 2);
        // Adds a caption and its read-only field to the grid and returns the field. Only the
        // factory page calls it; show_counters() takes a null pass_ as the sign that there are no
        // counters to show.
        const auto counter = [&](const char* label, const char* what, const char* shown) {
            counts->Add(new wxStaticText(area, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
            auto* field = new wxTextCtrl(area, wxID_ANY, "0", wxDefaultPosition, wxSize(56, -1), wxTE_READONLY,
                                         wxDefaultValidator, port_name(what, num_));
            field->SetToolTip(wxString::Format("%s of port %d", shown, num_));
            counts->Add(field, 0);
            return field;
        };
        pass_ = counter("PASS:", "pass", "PASS");
        fail_ = counter("FAIL:", "fail", "FAIL");
        auto* clear = new wxButton(area, wxID_ANY, "clear", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT,
                                   wxDefaultValidator, port_name("clear", num_));
        clear->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
            // Clears the totals in memory only; the stored ones change when save_config() next
            // runs.
            counters_ = {};
            show_counters();
            if (shared_.counters_cleared) shared_.counters_cleared(num_);
        });
        auto* right = new wxBoxSizer(wxVERTICAL);
        right->Add(counts, 0);
        right->Add(clear, 0, wxTOP, 2);
        top->Add(right, 0, wxALL, 2);
    } else {
        mac_->SetMinSize(wxSize(-1, kTileSize.y));
        top->Add(mac_, 1, wxALL | wxEXPAND, 2);
    }
    box->Add(top, 0, wxEXPAND);

    const auto button = [&](const char* label, const char* what) {
        return new wxButton(area, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT, wxDefaultValidator,
                            port_name(what, num_));
    };
    start_ = button("START", "start");
    stop_ = button("STOP", "stop");
    erase_ = button("ERASE", "erase");
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    for (wxButton* b : {start_, stop_, erase_}) buttons->Add(b, 1, wxALL, 2);
    box->Add(buttons, 0, wxEXPAND);

    port_box_ = new wxComboBox(area, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(120, -1), 0, nullptr,
                               wxTE_PROCESS_ENTER, wxDefaultValidator, port_name("port_box", num_));
    port_box_->SetToolTip(wxString::Format("serial port of port %d: a device or rfc2217://host:port", num_));
    wxArrayString rate_labels;
    // The labels follow the order of baud_choices(), because the handler of baud_ uses the
    // selected index to look the rate up in that same list.
    for (std::uint32_t r : baud_choices(shared_.ctx.chip)) rate_labels.Add(wxString::Format("%u", r));
    baud_ = new wxChoice(area, wxID_ANY, wxDefaultPosition, wxDefaultSize, rate_labels, 0, wxDefaultValidator,
                         port_name("baud", num_));
    baud_->SetSelection(0);
    auto* ports = new wxBoxSizer(wxHORIZONTAL);
    ports->Add(new wxStaticText(area, wxID_ANY, "COM:"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 2);
    ports->Add(port_box_, 1, wxALL, 2);
    ports->Add(new wxStaticText(area, wxID_ANY, "BAUD:"), 0, wxALIGN_CENTER_VERTICAL);
    ports->Add(baud_, 0, wxALL, 2);
    box->Add(ports, 0, wxEXPAND);

    progress_ = new wxGauge(area, wxID_ANY, kProgressRange, wxDefaultPosition, wxSize(-1, 12), wxGA_HORIZONTAL,
                            wxDefaultValidator, port_name("progress", num_));
    box->Add(progress_, 0, wxEXPAND | wxALL, 2);
    // Wrapped to the panel (show_problem): a failure's cause is read, not cut at the edge.
    note_ =
        new wxStaticText(area, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, port_name("note", num_));
    note_->SetForegroundColour(*wxRED);
    note_->SetMinSize(wxSize(-1, note_->GetTextExtent("Ag").y * 2));
    box->Add(note_, 0, wxEXPAND | wxLEFT | wxRIGHT, 2);

    SetSizer(box);
    show_state(ZAN_DL_IDLE);
    shown_state_ = -1;

    start_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { start_func(false); });
    // The question is shown from the event loop, not inside the press.
    erase_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        CallAfter([this] {
            // A running port refuses the start anyway: nothing to ask.
            if (!shared_.runner.running(num_) && !confirm_erase(this, {erase_port()})) return;
            start_func(true);
        });
    });
    stop_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { stop(); });
    port_box_->Bind(wxEVT_COMBOBOX_DROPDOWN, [this](wxCommandEvent&) { refresh_port_list(); });
    port_box_->Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { take_port_from_box(); });
    // Choosing an entry may fire more than one of these events. That does no harm, as
    // take_port_from_box() just reads the box's text again.
    port_box_->Bind(wxEVT_COMBOBOX_CLOSEUP, [this](wxCommandEvent&) { take_port_from_box(); });
    port_box_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { take_port_from_box(); });
    baud_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
        const int i = baud_->GetSelection();
        const auto rates = baud_choices(shared_.ctx.chip);
        settings_.baud_index = i;
        // No selection (-1) or an index past the list gives rate 0 instead of reading outside the
        // vector.
        settings_.rate = i >= 0 && i < static_cast<int>(rates.size()) ? rates[static_cast<std::size_t>(i)] : 0;
    });
}

// The list is filled before the stored port is put in the box, so a port that is not listed now is
// still shown. A negative baud index leaves the choice without a selection.
void PortPanel::load_settings() {
    const PanelContext& ctx = shared_.ctx;
    settings_ = load_port_settings(ctx.chip, ctx.name, num_);
    erase_->Enable(settings_.erase_button_en);
    refresh_port_list();
    port_box_->SetValue(utf8(settings_.com_port));
    show_port_name();
    baud_->SetSelection(settings_.baud_index >= 0 ? settings_.baud_index : wxNOT_FOUND);
    if (ctx.factory) {
        counters_ = load_counters(ctx.chip, ctx.name, num_);
        show_counters();
    }
}

// A failed write is only logged, and the counters are still tried after the settings have failed.
void PortPanel::save_config() {
    const PanelContext& ctx = shared_.ctx;
    settings_.baud_index = baud_->GetSelection();
    if (!save_port_settings(ctx.chip, ctx.name, num_, settings_))
        QB_LOG_ERROR(log_, "port {}: its settings could not be written", num_);
    if (ctx.factory && !save_counters(ctx.chip, ctx.name, num_, counters_))
        QB_LOG_ERROR(log_, "port {}: its counters could not be written", num_);
}

// Resolves the text now in the box, not settings_.com_port, so the question names what
// start_func() will take even if Enter was never pressed.
ErasePort PortPanel::erase_port() const {
    return {num_, port_from_box_text(port_box_->GetValue().utf8_string(), entries_)};
}

bool confirm_erase(wxWindow* parent, const std::vector<ErasePort>& ports) {
    // Cancel is the default button, so a stray Enter erases nothing. The caption follows the
    // count: one port gives "ERASE", otherwise "ERASE ALL".
    wxMessageDialog ask(parent, utf8(erase_question(ports)), ports.size() == 1 ? "ERASE" : "ERASE ALL",
                        wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_WARNING);
    ask.SetOKCancelLabels("Erase", "Cancel");
    return ask.ShowModal() == wxID_OK;
}

void PortPanel::refresh_port_list() {
    QB_LOG_INFO(log_, "Current platform: {}", wxPlatformInfo::Get().GetOperatingSystemFamilyName().utf8_string());
    try {
        entries_ = port_entries(zantool::serial::list_ports());
    } catch (const std::exception& e) {
        QB_LOG_ERROR(log_, "serial ports cannot be listed: {}", e.what());
        return; // the box keeps the list it has
    }
    // Replacing the items can disturb the text, so it is saved first and put back with
    // ChangeValue(), which sends no text event. What the user typed survives opening the list.
    const wxString text = port_box_->GetValue();
    wxArrayString labels;
    for (const PortEntry& e : entries_) labels.Add(utf8(e.label));
    port_box_->Set(labels);
    port_box_->ChangeValue(text);
}

// Turns the box's text into a port name with the help of entries_, so the entries must belong to
// the labels shown. refresh_port_list() replaces the two together or, when listing fails, neither.
void PortPanel::take_port_from_box() {
    settings_.com_port = port_from_box_text(port_box_->GetValue().utf8_string(), entries_);
    show_port_name();
}

void PortPanel::show_port_name() {
    // A long name does not fit the box: its end tells the stations apart, and the tooltip gives it whole.
    port_box_->SetInsertionPointEnd();
    port_box_->SetToolTip(utf8(
        fmt::format("serial port of port {}: {}", num_,
                    settings_.com_port.empty() ? std::string("a device or rfc2217://host:port") : settings_.com_port)));
}

void PortPanel::show_station_mac(const std::string& mac) {
    if (mac.empty()) return;
    // The station MAC names the job log: scrolled into view whatever the box's size.
    const wxString text = mac_->GetValue();
    const int at = text.Find(utf8(mac));
    // Aims at the end of the MAC: found at 10 with 17 characters, it asks for position 27. The
    // byte count serves as character count because a MAC is plain ASCII.
    if (at != wxNOT_FOUND) mac_->ShowPosition(at + static_cast<long>(mac.size()));
    mac_->SetToolTip(utf8(fmt::format("station MAC {} (job log logs/{}.txt)\n{}", mac, mac, text.utf8_string())));
}

void PortPanel::show_tile(const TileLook& look) {
    tile_->SetBackgroundColour(colour_of(look.colour));
    tile_->ChangeValue(utf8(look.text));
    // A new background colour is not sure to be painted until the control is redrawn.
    tile_->Refresh();
}

// A state without a tile of its own leaves the last look standing but is still recorded, so poll()
// does not handle it again at each tick.
void PortPanel::show_state(int state) {
    if (const auto look = state_tile(state)) show_tile(*look);
    shown_state_ = state;
}

void PortPanel::show_activity(const std::string& text) {
    activity_shown_ = !text.empty();
    // poll() can call this ten times a second; an unchanged text returns here and does not make
    // the label flicker.
    if (note_->GetLabel() == utf8(text)) return;
    // A clock, not a problem: the text's own colour, and nothing logged at every tick.
    note_->SetForegroundColour(wxNullColour);
    note_->SetLabel(utf8(text));
    note_->SetToolTip(utf8(text));
}

// An empty text clears the note. Dropping activity_shown_ matters: otherwise poll() would take the
// problem for a finished activity and blank it.
void PortPanel::show_problem(const std::string& text) {
    activity_shown_ = false;
    note_->SetForegroundColour(*wxRED);
    note_->SetLabel(utf8(text));
    note_->SetToolTip(utf8(text));
    const int width = GetClientSize().x - 8;
    // Before the first layout the width can be zero or less, and then the text stays unwrapped.
    if (width > 0) note_->Wrap(width);
    note_->InvalidateBestSize();
    // Two lines are kept free for a cause; a longer one makes the page lay itself out again.
    const int needed = note_->GetBestSize().y;
    if (needed > note_->GetMinSize().y) {
        // The reserved height only grows. With lines of 16 pixels it starts at 32; a cause of four
        // lines raises it to 64, and it stays there when the note is cleared.
        note_->SetMinSize(wxSize(-1, needed));
        for (wxWindow* w = this; w != nullptr; w = w->GetParent()) {
            // Each window up to the frame may have cached its best size. Without dropping these,
            // the frame's Layout() would work with the old height.
            w->InvalidateBestSize();
            if (w->IsTopLevel()) {
                w->Layout();
                break;
            }
        }
    }
    Layout();
    if (!text.empty()) QB_LOG_INFO(log_, "port {}: {}", num_, text);
}

void PortPanel::show_counters() {
    if (pass_ == nullptr) return;
    pass_->ChangeValue(wxString::Format("%lld", static_cast<long long>(counters_.pass)));
    fail_->ChangeValue(wxString::Format("%lld", static_cast<long long>(counters_.fail)));
}

void PortPanel::clear_chip_view() {
    progress_->SetValue(0);
    mac_->Clear();
    mac_->SetToolTip(wxString::Format("MAC of port %d", num_));
    // Lets the next poll() in a fitting state read the identity again, so a chip swapped in later
    // gets its own MAC shown.
    mac_shown_ = false;
}

// Stops the polling first, so no tick paints over the stop tile. That tile is drawn with
// show_tile(), so shown_state_ says idle while the tile says stopped.
void PortPanel::reset() {
    poll_timer_.Stop();
    // The runner leaves a running job's engine alone: the job keeps the stop
    // it was just sent and ends in ZAN_DL_STOP by itself.
    shared_.runner.reset(num_);
    shown_state_ = ZAN_DL_IDLE;
    clear_chip_view();
    show_tile(stop_tile());
}

void PortPanel::stop_request() { shared_.runner.stop(num_); }

// Also called by start_func() to clear away what the last job left. A running job keeps its claim
// here, since it still holds the port until it ends; on_finished() releases it then.
void PortPanel::stop() {
    stop_request();
    if (!shared_.runner.running(num_)) shared_.claims.release(seat());
    port_box_->SetBackgroundColour(wxNullColour);
    show_problem({});
    reset();
}

// Used for download and erase alike. The order matters: the image list is checked first, then a
// running port ends the call, then the last job's traces are cleared, and only then is a job made
// that may claim the port.
void PortPanel::start_func(bool erase_only) {
    const PanelContext& ctx = shared_.ctx;
    JobRequest request;
    request.chip = ctx.chip;
    request.page = ctx.name;
    request.num = num_;
    request.kind = erase_only ? JobKind::Erase : JobKind::Download;
    request.rows = shared_.images.current_rows();
    // The selected paths are kept in row order beyond this call, because poll() and on_message()
    // need them to word a failure.
    job_images_.clear();
    for (const ImageRow& row : request.rows)
        if (row.selected) job_images_.push_back(row.path);
    request.list_name = "the image list of " + page_caption(ctx.name);
    request.settings = shared_.flash.settings();
    request.auto_mode = settings_.autostart != 0;

    // A list that does not check out stops the port, even one that runs.
    const JobDecision checked = check_job_images(request);
    shared_.images.show_check(checked.check);
    if (checked.refusal) {
        QB_LOG_INFO(log_, "path and address set error");
        stop();
        // Has to follow stop(), which empties the note.
        show_problem(checked.refusal->text());
        return;
    }
    if (shared_.runner.running(num_)) return;
    stop();

    // Catches a port name typed without Enter, which none of the box's events has reported.
    take_port_from_box();
    request.port = settings_.com_port;
    request.baud = settings_.rate;
    request.copy_on_worker = true;
    const std::filesystem::path* run_folder = nullptr;
    try {
        run_folder = &process_run_folder();
    } catch (const std::exception& e) {
        show_problem(working_folder_refusal(e.what()).text());
        return;
    }
    JobDecision made = make_port_job(request, *run_folder, &shared_.claims, log_.get());
    if (made.ok()) made.job->autostart = settings_.autostart;
    if (!made.ok()) {
        const RefusalReason why = made.refusal->reason;
        // Only a refusal about the port itself colours the box. The next stop(), also the one
        // inside start_func(), takes the colour away.
        if (why == RefusalReason::Port || why == RefusalReason::PortTaken) {
            port_box_->SetBackgroundColour(kProblemColour);
            port_box_->Refresh();
        }
        show_problem(made.refusal->text());
        return;
    }
    if (!shared_.runner.start(std::move(*made.job))) {
        // No job runs, so on_finished() will not come to release the claim; kept, it would block
        // the port for later starts.
        shared_.claims.release(seat());
        return;
    }
    activity_.reset();
    poll_timer_.Start(kPollMs);
    // Replaces the stop tile that reset() drew a moment ago with the idle one, until poll() sees
    // the first new state.
    show_state(ZAN_DL_IDLE);
}

// Works from one snapshot throughout, so state, byte counts and identity belong together. Bar,
// note and MAC box come before the check for an unchanged state, since they can change while the
// state does not.
void PortPanel::poll() {
    const PortSnapshot now = shared_.runner.snapshot(num_);
    if (!now.built) return; // the job is still building the port's engine
    const int state = now.state;
    const std::uint64_t total = now.total;
    // Kept at or below total, so the bar cannot pass its range: 1000 of 4000 bytes gives 250 of
    // 1000, and 4100 counts as 4000.
    const std::uint64_t done = std::min(now.done, total);
    const ActivityLook look = activity_.at(state, done, PortActivity::Clock::now());
    // A pulse goes before any fixed value: setting one at the same tick would end the moving
    // display.
    if (look.pulse) {
        progress_->Pulse();
    } else if (state == ZAN_DL_DOWNLOADING) {
        progress_->SetValue(total == 0 ? 0 : static_cast<int>(done * kProgressRange / total));
    } else if (state == ZAN_DL_FINISH || state == ZAN_DL_DETECT) {
        progress_->SetValue(kProgressRange);
    }
    if (look.note) {
        show_activity(*look.note);
    } else if (activity_shown_) {
        show_activity({});
    }
    // A small image can pass through ZAN_DL_DOWNLOADING between two polls:
    // the MAC box fills at the first state that follows reading the chip.
    if (!mac_shown_ && shows_chip(state)) {
        const ChipIdentity& id = now.identity;
        mac_->ChangeValue(utf8(mac_box_text(shared_.ctx.chip, id)));
        show_station_mac(id.ZAN_MAC);
        // The page has one box for detected info, shared by its ports; only port 1 fills it.
        if (num_ == 1) shared_.flash.set_detected_info(utf8(detected_info_text(id)));
        mac_shown_ = true;
    }
    if (state == shown_state_) return;
    show_state(state);
    // Reached only when the state changes, so a failure is noted and logged once, not at every
    // tick. Without a recorded cause the state's name is shown.
    if (state_outcome(state) == StateOutcome::Fail)
        show_problem(now.last_failure ? failure_note(*now.last_failure, job_images_) : std::string(state_name(state)));
}

// Clears the view for the next round without reset() or stop(): the runner goes on with the job
// and the claim stays. The timer may have been stopped meanwhile, so it is started again if
// needed.
void PortPanel::on_restarted() {
    QB_LOG_INFO(log_, "restart");
    show_problem({});
    clear_chip_view();
    activity_.reset();
    show_state(ZAN_DL_IDLE);
    if (!poll_timer_.IsRunning()) poll_timer_.Start(kPollMs);
}

// A refused job leaves before the counting and so changes neither total.
void PortPanel::on_finished(const PortOutcome& outcome) {
    // A job that the runner starts again keeps its port.
    if (!outcome.restarts) shared_.claims.release(seat());
    if (outcome.refused) {
        poll_timer_.Stop();
        show_tile(stop_tile());
        show_problem(*outcome.refused);
        return;
    }
    if (shared_.ctx.factory) {
        counters_.count(outcome.state);
        show_counters();
    }
    // Shows the final state now instead of up to 100 ms later. After stop() the timer is off, so
    // the stop tile is not painted over.
    if (poll_timer_.IsRunning()) poll();
}

void PortPanel::on_message(const MessageRequest& request, const std::shared_ptr<MessageReply>& reply) {
    // Shown from the event loop, not inside the runner's drain.
    // A failure's numbered box keeps its text; the cause follows beneath it.
    std::string text = request.text;
    // The cause is added only if the recorded failure's text equals this message, so other
    // messages stay as they are. It is read here, not in the deferred call, when a new job might
    // already have replaced it.
    if (const auto failure = shared_.runner.snapshot(num_).last_failure; failure && failure->numbered == request.text) {
        if (const std::string cause = failure_cause(*failure, job_images_); !cause.empty()) text += "\n\n" + cause;
    }
    // Everything is captured by value because the call runs after this method has returned; the
    // shared pointer keeps the reply alive until then.
    CallAfter([this, text, request, reply] {
        // The reply may have been settled while the call waited in the queue; then no box is
        // opened.
        if (reply->done()) return;
        wxMessageDialog box(this, utf8(text), utf8(request.caption), message_style(request));
        // ShowModal() runs its own event loop, so timers, poll() included, go on while the
        // question is open.
        reply->answer(answer_of(box.ShowModal()));
    });
}

DownloadSubPanel::DownloadSubPanel(wxWindow* parent, int num, PortShared& shared) : wxPanel(parent, wxID_ANY) {
    panel_download = new PortPanel(this, num, shared);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel_download, 1, wxEXPAND);
    SetSizer(sizer);
    // The frame's size as a floor; its port panel may need more with this system's fonts.
    wxSize floor = GetBestSize();
    // Takes the larger value per axis: a best size of 280 by 190 becomes 300 by 190.
    floor.IncTo(kFrameSize);
    SetMinSize(floor);
}

} // namespace quorben::workspace::gui
