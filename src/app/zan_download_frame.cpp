/*
 * Builds the main window around a notebook of download pages and carries it through to the end of
 * the process. The work mode picks the pages once, in the constructor; after that a page change
 * goes through apply_page_rule, which sets title and size. The update check answers from its own
 * thread, so its result is queued with CallAfter before any control is touched. Closing runs in
 * two stages: OnCloseWindow asks, saves and stops the ports, then finish_close polls on a timer
 * until the jobs have ended or the deadline has passed.
 */
#include "app/zan_download_frame.h"

#include <cstdio>
#include <cstdlib>

#include <wx/aboutdlg.h>
#include <wx/aui/auibook.h>
#include <wx/display.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <fmt/format.h>

#include "app/page_rule.h"
#include "app/sys_info.h"
#include "app/tool_version.h"
#include "link/chip_table.h"

namespace quorben::app {

namespace {
const wxPoint kInitialPosition(100, 50);
const wxSize kInitialSize(491, 357);
// A stopped job ends at its next stop check: at most one read time-out of a
// few seconds. The window waits this long for every job's log.
constexpr std::chrono::seconds kCloseGrace{30};
constexpr int kClosePollMs = 50;

// Decodes as UTF-8 whatever the current locale is. Going through c_str() ends the text at the
// first zero byte.
wxString utf8(const std::string& s) { return wxString::FromUTF8(s.c_str()); }
} // namespace

downloadToolFrame::downloadToolFrame(wxWindow* parent, const std::string& chip, const std::string& work_mode,
                                     const std::string& download_mode)
    : wxFrame(parent, wxID_ANY, utf8(fmt::format("{} QUORBEN {}", chip, TOOL_VERSION)), kInitialPosition, kInitialSize),
      chip_(chip),
      work_mode_(work_mode),
      download_mode_(download_mode) {
    log_ = config::logger_init("ZanDownloadFrame", chip_, "utility");
    update_ = read_update_settings(chip_);

    auto* help = new wxMenu;
    help->Append(wxID_CONTEXT_HELP, "Online Documentation");
    help->Append(wxID_HELP_SEARCH, "Check for update");
    auto* bar = new wxMenuBar;
    bar->Append(help, "Help");
    SetMenuBar(bar);

    notebook_ = new wxAuiNotebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                  wxAUI_NB_DEFAULT_STYLE & ~wxAUI_NB_CLOSE_ON_ACTIVE_TAB);
    const bool factory = work_mode_ == "factory";
    // The first page added is both notebook page 0 and download_pages_[0]; apply_page_rule relies
    // on the two being the same page.
    const auto add_download_page = [&](const char* name, const char* caption, bool multiple) {
        WorkspacePage* page =
            make_download_page(notebook_, PageParams{multiple, name, chip_, work_mode_, download_mode_});
        download_pages_.push_back(page);
        notebook_->AddPage(page->window(), caption);
    };
    if (factory) {
        add_download_page("multi", "FactoryMultiDownload", true);
    } else {
        add_download_page("spi", "SPIDownload", false);
        notebook_->AddPage(make_chip_info_page(notebook_, chip_), "chipInfoDump");
        // The first-generation driver can route the flash through the HSPI pins.
        const zantool::ChipInfo* info = zantool::find_chip(chip_);
        // A chip the table does not know gets no HSPI page. Here the two indexes part: this page
        // is notebook page 2 but download_pages_[1], since the chip information page between them
        // is not in the vector.
        if (info != nullptr && info->first_generation()) add_download_page("hspi", "HSPIDownload", false);
    }
    notebook_->SetSelection(0);

    // Bound only now, so page events raised while the notebook is being filled do not reach the
    // handler. The rule for the first page is applied by hand below instead.
    Bind(wxEVT_AUINOTEBOOK_PAGE_CHANGED, &downloadToolFrame::OnPageChanged, this, notebook_->GetId());
    Bind(wxEVT_MENU, &downloadToolFrame::OnMenu_OnlineDocumentation, this, wxID_CONTEXT_HELP);
    Bind(wxEVT_MENU, &downloadToolFrame::OnMenu_CheckForUpdate, this, wxID_HELP_SEARCH);
    Bind(wxEVT_CLOSE_WINDOW, &downloadToolFrame::OnCloseWindow, this);

    apply_page_rule(0);
    QB_LOG_DEBUG(log_, "main window built: chip={} work_mode={} load_mode={} pages={}", chip_, work_mode_,
                 download_mode_, notebook_->GetPageCount());
}

// `page` is the notebook index. Title and size are each optional: where the rule has none for this
// page, the window keeps the one it has.
void downloadToolFrame::apply_page_rule(int page) {
    const bool factory = work_mode_ == "factory";
    // Only the first page can put the secure warning in the title, and only its port 1 is asked.
    // The empty check guards the index.
    const bool secure = page == 0 && !download_pages_.empty() && download_pages_[0]->port1_shows_secure_warning();
    if (const auto title = page_title(page, chip_, secure)) SetTitle(utf8(*title));
    const int cols = download_pages_.empty() ? 0 : download_pages_[0]->multi_col();
    if (const auto size = page_size(factory, page, cols, WINDDOWS_IF())) {
        wxSize want(size->width, size->height);
        // Elsewhere the toolkit's fonts and spacing differ from the sizes the
        // rule was made for: the window grows until the page's controls fit.
        if (page == 0 && !WINDDOWS_IF() && !download_pages_.empty()) want.IncTo(fitting_size(*download_pages_[0]));
        SetSize(want);
    }
    QB_LOG_DEBUG(log_, "page {} shown: title \"{}\" size {}x{}", page, GetTitle().utf8_string(), GetSize().x,
                 GetSize().y);
}

wxSize downloadToolFrame::fitting_size(const WorkspacePage& page) const {
    // Outer size less client size, so the title bar and the menu bar are counted along with the
    // borders.
    const wxSize frame_border = GetSize() - GetClientSize();
    const wxSize scrollbars(wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this),
                            wxSystemSettings::GetMetric(wxSYS_HSCROLL_Y, this));
    // Room for both scroll bars is added even if neither shows. For example, content of 600x400, a
    // frame of 16x60, scroll bars of 17x17 and tabs 24 high give 633 wide (600 + 16 + 17) and 505
    // high (400 + 60 + 17 + 28).
    wxSize want = page.content_size() + frame_border + scrollbars + wxSize(0, notebook_->GetTabCtrlHeight() + 4);
    // A page larger than the screen scrolls.
    want.DecTo(wxGetClientDisplayRect().GetSize());
    return want;
}

void downloadToolFrame::OnPageChanged(wxAuiNotebookEvent& event) {
    apply_page_rule(event.GetSelection());
    // Lets other handlers of the same event run after this one.
    event.Skip();
}

void downloadToolFrame::OnMenu_OnlineDocumentation(wxCommandEvent&) {
    QB_LOG_DEBUG(log_, "open documentation {}", update_.doc_url);
    if (!wxLaunchDefaultBrowser(utf8(update_.doc_url)))
        QB_LOG_ERROR(log_, "no web browser could open {}", update_.doc_url);
}

void downloadToolFrame::OnMenu_CheckForUpdate(wxCommandEvent&) {
    // The network is asked on a thread of its own: the window stays usable
    // while it waits, and one check runs at a time.
    const bool started = update_check_.start(update_.version_url, TOOL_VERSION, [this](const UpdateResult& result) {
        // The result is copied into the queued call, because the reference need not outlive this
        // callback. The queued part runs in the event loop, where controls may be used.
        CallAfter([this, result] { on_update_answer(result); });
    });
    if (!started) return;
    // Greyed only for a check that has started, since on_update_answer is what enables the item
    // again. A quick answer cannot overtake this line: it is queued and waits until this handler
    // has returned.
    GetMenuBar()->Enable(wxID_HELP_SEARCH, false);
    QB_LOG_DEBUG(log_, "update check: asking {}", update_.version_url);
}

void downloadToolFrame::on_update_answer(const UpdateResult& result) {
    // Enabled before the result is shown, because a message box holds this call until it is
    // dismissed.
    GetMenuBar()->Enable(wxID_HELP_SEARCH, true);
    QB_LOG_DEBUG(log_, "update check: {} (status {}) {}", verdict_name(result.verdict), result.status, result.detail);
    show_update_result(result);
}

void downloadToolFrame::show_update_result(const UpdateResult& result) {
    switch (result.verdict) {
        case UpdateVerdict::NetError:
            wxMessageBox("Net error\r", "Tool update", wxOK | wxICON_ERROR, this);
            break;
        case UpdateVerdict::Latest:
            wxMessageBox(wxString::FromUTF8("您使用的是最新版本(You are using the latest version.)\r"), "Tool update",
                         wxOK | wxICON_INFORMATION, this);
            break;
        // The body of the answer goes into the text as it came. Nothing is downloaded here: the
        // dialog only offers the link from the update settings.
        case UpdateVerdict::NewVersion: {
            wxAboutDialogInfo info;
            info.SetName(" ");
            info.SetDescription(utf8(fmt::format("    New version updated:{}    \n", result.body)));
            info.SetWebSite(utf8(update_.download_url), "Download link");
            wxAboutBox(info, this);
            break;
        }
        case UpdateVerdict::UnknownError:
            wxMessageBox("Unknown error\r\r", "Tool update", wxOK | wxICON_ERROR, this);
            break;
    }
}

std::vector<std::string> downloadToolFrame::running_ports() const {
    std::vector<std::string> out;
    const std::size_t pages = notebook_->GetPageCount();
    for (WorkspacePage* page : download_pages_) {
        std::string caption;
        // Pages are matched by window, not by index, because the chip information page makes the
        // notebook's numbering differ from that of download_pages_.
        for (std::size_t i = 0; i < pages; ++i)
            if (notebook_->GetPage(i) == page->window()) caption = notebook_->GetPageText(i).utf8_string();
        for (const int num : page->running_ports()) out.push_back(fmt::format("{} port {}", caption, num));
    }
    return out;
}

// A close that cannot be vetoed, such as one forced by the program, skips the question and goes
// straight to saving and stopping.
void downloadToolFrame::OnCloseWindow(wxCloseEvent& event) {
    if (closing_) {
        // Already stopping the ports: the window goes when they have ended.
        if (event.CanVeto()) event.Veto();
        return;
    }
    // Closing cuts every running job off: the operator decides, knowing which.
    if (const std::vector<std::string> running = running_ports(); !running.empty() && event.CanVeto()) {
        std::string list;
        for (const std::string& r : running) list += "\n    " + r;
        const bool one = running.size() == 1;
        wxMessageDialog ask(this,
                            utf8(fmt::format("{} {} running:{}\n\nClosing stops {} now: a chip being written is left "
                                             "unfinished and must be written again.\n\nClose anyway?",
                                             running.size(), one ? "port is" : "ports are", list, one ? "it" : "them")),
                            "Ports are running", wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
        if (ask.ShowModal() != wxID_YES) {
            QB_LOG_DEBUG(log_, "close cancelled: {} port(s) running", running.size());
            event.Veto();
            return;
        }
    }
    // Set only once the close is certain, so that answering No leaves the window as it was. From
    // here on, further close requests return early and cannot save, stop or bind the timer a
    // second time.
    closing_ = true;
    QB_LOG_DEBUG(log_, "closing: saving settings and stopping {} page(s)", download_pages_.size());
    // A page that fails to save must not keep the others from saving.
    for (WorkspacePage* page : download_pages_) {
        try {
            page->save_settings();
        } catch (const std::exception& e) {
            QB_LOG_ERROR(log_, "saving settings failed: {}", e.what());
        }
    }
    // Every page is told to stop before any is waited for, so the jobs wind down side by side and
    // share one grace period.
    for (WorkspacePage* page : download_pages_) page->stop_all();
    // Nothing new starts while the stopped jobs end and write their logs.
    notebook_->Disable();
    // The steady clock keeps the grace at its length even if the system time is changed meanwhile.
    close_deadline_ = std::chrono::steady_clock::now() + kCloseGrace;
    close_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { finish_close(); });
    // Called directly the first time: with no job running, the window closes without waiting for a
    // timer tick.
    finish_close();
}

void downloadToolFrame::finish_close() {
    bool ended = true;
    // workers_ended() stands left of && so that every page is asked, even after one has said no.
    for (WorkspacePage* page : download_pages_) ended = page->workers_ended() && ended;
    if (!ended && std::chrono::steady_clock::now() < close_deadline_) {
        // One shot per round, armed again by the next call. With 50 ms between rounds and a grace
        // of 30 s, that is about 600 rounds at most.
        close_timer_.StartOnce(kClosePollMs);
        return;
    }
    if (!ended) QB_LOG_ERROR(log_, "a port did not stop within {} s; closing without its job log", kCloseGrace.count());
    // For a frame this only queues the deletion, and the process ends before the queue is served.
    // The members are therefore not destroyed while a job that overran the grace may still be
    // using them.
    Destroy();
    // The stopped jobs have ended; one that did not within the grace is cut off here.
    std::fflush(nullptr);
    // Runs no destructors and no exit handlers, and need not write out buffered output, which is
    // why the streams are flushed just before.
    std::_Exit(EXIT_SUCCESS);
}

} // namespace quorben::app
