// The per-port runner: one worker thread per port runs the engine's download
// or erase job, appends the job's log to <logs>/<MAC>.txt, and reports what
// happens as typed events. The window's port panels and the command-line tool
// both run their jobs through it, and it is their only way to an engine: they
// read a port through its events or snapshot(), and reset, stop and restart
// it through the runner.
//
// Threads. The owner (the front end's thread: the GUI thread, or the command
// line's main thread) makes every call of the runner. Workers never call
// the observer: they queue their events (message boxes, finished jobs) on a
// wake-once queue (engine/wake_queue.h), so a worker never waits on a front
// end. drain() delivers the queued events on the thread that calls it, and
// samples every engine's state, progress and chip identity (single atomics in
// the engine) there too: a front end that drains every 100 ms sees each port
// as a 100 ms poll of its engine would. A state shorter than the drain period
// may be skipped; the finished event always carries the final one.
//
// Order, per port: identity, then state, then progress, then the queued event
// that caused the drain; a port's finished event comes last.
//
// Nothing slow runs on the owner's thread: a port's engine is built by its
// first job, on that job's worker (an engine reads its settings when it is
// built), and a job's preparation (the window's working copies) runs there too,
// before the job. start() only hands the job over.
#pragma once

#include "config/my_logger.h"
#include "engine/dl_state.h"
#include "engine/download_list.h"
#include "engine/downloader.h"
#include "engine/err_define.h"
#include "engine/message_sink.h"
#include "records/line_recorder.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorben::workspace {

using engine::JobKind;

namespace detail {
struct RunnerChannel; // events and wake-ups, shared with the workers
struct RunnerSlot;    // one port number: its engine, worker and what was last reported
struct EngineSample;
struct EngineRecipe;
} // namespace detail

// One job on one port.
struct PortJob {
    int num = 1;      // port number of the workspace, 1 to 20: selects the engine
    std::string port; // device, pseudo-terminal or rfc2217://host:port
    std::uint32_t baud = 115200;
    JobKind kind = JobKind::Download;
    engine::DownloadList list; // the working copies, by offset
    bool auto_mode = false;    // after a pass, wait for the chip to go (ZAN_DL_DETECT, ZAN_DL_AUTO_RESTART)
    bool not_chg_bin = true;   // images go out unchanged (no flash-size patch)
    // The port's "autostart" setting: with 1 the runner starts a download job
    // again (prepared afresh) after each end that restarts_after() names, until
    // a stop.
    int autostart = 0;
    // Run on the job's worker before the job: fills `list` (the working copies),
    // or returns why the job cannot run. The job then does not run; its
    // finished event carries the text in PortOutcome::refused.
    std::function<std::optional<std::string>(PortJob&)> prepare;
};

struct RunnerOptions {
    std::string chip;  // dash-less model name: "ZAN7100", "ZAN50M1", ...
    std::string panel; // "spi", "hspi" or "multi": the engines' settings file
    std::string load_mode = "uart";
    // On for every engine, whatever the settings file says (quorben-cli --skip-unchanged).
    bool skip_unchanged = false;
    bool factory = false; // the factory work mode: the download job shows no boxes
    // Answer every message box at once with its default (OK, or Yes), as a
    // front end without a window does. Otherwise the observer answers.
    bool answer_boxes = false;
    // Called on a worker thread when an event waits for drain(). Must return
    // at once: post a call to the owner's thread, notify a condition.
    std::function<void()> wake;
    std::filesystem::path log_folder = "logs"; // job logs, below the working directory
    // Each job's connection loop gives up after this long (a sync failure);
    // nullopt: it tries until the chip answers or a stop, as the window does.
    std::optional<std::chrono::duration<double>> connect_deadline;
    // How long the destructor waits for workers after stopping them.
    std::chrono::milliseconds stop_grace = std::chrono::seconds(30);
    // A worker still running after stop_grace ends the process with this
    // status (see ~PortRunner).
    int stuck_exit_status = EXIT_FAILURE;
    // An automatic restart follows the end of the job this long after it.
    std::chrono::milliseconds restart_delay = std::chrono::milliseconds(500);
    // Takes each download job's line record on its worker, before the job's
    // finished event; none: the station keeps its CSV record only.
    std::shared_ptr<records::JobRecorder> recorder;
};

// Which port an event is about.
struct PortRef {
    int num = 0;
    std::string port; // of the job that runs or ran last
};

// The end of one job.
struct PortOutcome {
    int num = 0;
    std::string port;
    JobKind kind = JobKind::Download;
    engine::DlState state = engine::ZAN_DL_IDLE;
    std::optional<std::string> message; // the last numbered box of the job, else the failure's numbered message
    engine::ChipIdentity identity;
    std::uint64_t image_bytes = 0; // sum of the images' sizes (download jobs)
    std::uint64_t wire_bytes = 0;  // data bytes of the flash write blocks: deflated when compressing
    std::uint64_t total_len = 0;   // what wire_bytes would reach at the end
    double seconds = 0;            // the job's time on its worker
    bool log_written = false;      // appended to <logs>/<MAC>.txt
    // The job did not run: its preparation refused it, or the port's engine
    // could not be built. Says why; the engine's state is left as it was.
    std::optional<std::string> refused;
    // What a secured download burnt and recorded (also when it failed midway); nullopt: nothing.
    std::optional<engine::ProvisionReport> provision;
    // The runner starts this job again after restart_delay (PortJob::autostart);
    // the port stays running until then, and a stop in between cancels it.
    bool restarts = false;
    // Where the job's line record went; nullopt: no line record (none set up, or not a download that ended).
    std::optional<records::RecordFate> line_record;
    // A refused job keeps the engine's state of an earlier job: it never passes.
    [[nodiscard]] bool passed() const { return !refused && engine::state_passed(state); }
};

// What a front end shows. Every call comes on the thread that calls drain();
// each must return promptly (a message box is shown later and answered through
// its reply, from any thread). An exception thrown here is logged and the
// drain goes on.
class PortObserver {
public:
    virtual ~PortObserver() = default;
    virtual void on_identity(const PortRef&, const engine::ChipIdentity&) {}
    virtual void on_state(const PortRef&, engine::DlState) {}
    virtual void on_progress(const PortRef&, std::uint64_t /*done*/, std::uint64_t /*total*/) {}
    // A box the engine shows. The worker waits until reply->answer() or a stop
    // (already answered when RunnerOptions::answer_boxes is set).
    virtual void on_message(const PortRef&, const engine::MessageRequest&,
                            const std::shared_ptr<engine::MessageReply>& /*reply*/) {}
    virtual void on_finished(const PortOutcome&) {}
    // The runner started the port's job again by itself (PortOutcome::restarts).
    virtual void on_restarted(const PortRef&) {}
};

// A port as its engine stands now: a copy, for a front end that reads it on
// a timer. All-default (idle) while no job has built the port's engine.
struct PortSnapshot {
    bool built = false; // the port's engine exists
    engine::DlState state = engine::ZAN_DL_IDLE;
    std::uint64_t done = 0;  // data bytes of the flash write blocks sent
    std::uint64_t total = 0; // what `done` reaches at the end
    engine::ChipIdentity identity;
    std::optional<engine::FailureReport> last_failure; // of the last job that failed
};

class PortRunner {
public:
    explicit PortRunner(RunnerOptions options);
    // Stops every job and waits up to stop_grace for the workers. A worker
    // that has not ended by then cannot be left behind: the process would go
    // on to destroy the statics it uses (loggers, the settings store, the MAC
    // record's lock). It is logged, every log is flushed, and the process ends
    // at once with RunnerOptions::stuck_exit_status, as both front ends end
    // after a stop that did not work.
    ~PortRunner();
    PortRunner(const PortRunner&) = delete;
    PortRunner& operator=(const PortRunner&) = delete;

    // Starts the job on its port number's worker. False, and nothing changes,
    // while a job of that number runs (until its finished event is delivered).
    [[nodiscard]] bool start(PortJob job);
    // Asks the job to stop; it ends at its next stop check in ZAN_DL_STOP and
    // releases a box it waits on. A pending automatic restart is cancelled:
    // the port is free at once. Nothing happens when no job runs.
    void stop(int num);
    void stop_all();

    // Started and its finished event not yet delivered, or an automatic
    // restart pending.
    [[nodiscard]] bool running(int num) const;
    [[nodiscard]] bool any_running() const;

    // The port as its engine stands now. The engine's fields are read one by
    // one: a job that runs may move on between them.
    [[nodiscard]] PortSnapshot snapshot(int num) const;
    // Sets the port's engine back to idle (state, progress, stop flag) between
    // jobs. False, and nothing changes, while a job of that number runs: its
    // stop flag must stay until it ends.
    bool reset(int num);
    // The security warning of the port's engine (docs/engine.md): shows it
    // through `present` on this thread and answers true when it was shown.
    // Builds the engine here when no job has (the window warns as its first
    // page opens). Throws std::logic_error while the port's first job is
    // still building it.
    bool show_secure_warning(int num, std::function<void(const engine::SecureWarning&)> present);

    // Delivers what happened since the last drain. A drain called from inside
    // an observer call returns at once.
    void drain(PortObserver& observer);
    // Blocks until a worker queued an event or `timeout` passed: for a front
    // end without an event loop.
    void wait_for_events(std::chrono::milliseconds timeout);
    // Waits up to `grace` for every worker to end; true when none runs.
    [[nodiscard]] bool wait_idle(std::chrono::milliseconds grace);

private:
    std::shared_ptr<detail::RunnerSlot> slot(int num);
    std::vector<std::shared_ptr<detail::RunnerSlot>> slots() const;
    detail::EngineRecipe recipe() const;
    void launch(const std::shared_ptr<detail::RunnerSlot>& slot, PortJob job);
    void restart(const std::shared_ptr<detail::RunnerSlot>& slot, PortObserver& observer);
    void emit_changes(detail::RunnerSlot& slot, const detail::EngineSample& now, PortObserver& observer);
    template <typename F>
    void guarded(const char* what, F&& call);

    RunnerOptions options_;
    config::Logger logger_;
    std::shared_ptr<detail::RunnerChannel> channel_;
    std::map<int, std::shared_ptr<detail::RunnerSlot>> slots_;
    bool draining_ = false;
};

} // namespace quorben::workspace
