#include "workspace/port_runner.h"

#include "engine/console.h"
#include "engine/downloader_factory.h"
#include "engine/mac_record.h"
#include "engine/wake_queue.h"
#include "workspace/job_log.h"
#include "workspace/job_recording.h"
#include "workspace/port_view.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>

namespace quorben::workspace {

namespace detail {

using Clock = std::chrono::steady_clock;

struct EngineSample {
    engine::DlState state = engine::ZAN_DL_IDLE;
    engine::ChipIdentity identity;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

namespace {

EngineSample sample(const engine::Downloader& e) {
    EngineSample s;
    s.state = e.state(); // acquire: the identity this state announces is in place
    s.identity = e.identity();
    s.done = e.process_num();
    s.total = e.total_len();
    return s;
}

struct MessageEvent {
    engine::MessageRequest request;
    std::shared_ptr<engine::MessageReply> reply;
};
struct FinishedEvent {
    PortOutcome outcome; // `restarts`: the worker waits restart_delay, then asks for the restart
};
// The wait after a job that restarts is over: the owner starts the job again.
struct RestartDueEvent {};

struct QueuedEvent {
    int num = 0;
    EngineSample at; // the engine when the event was queued
    std::variant<MessageEvent, FinishedEvent, RestartDueEvent> what;
};

} // namespace

struct RunnerChannel {
    explicit RunnerChannel(std::function<void()> wake) : events(std::move(wake)) {}
    engine::WakeQueue<QueuedEvent> events;

    std::mutex mutex;
    std::condition_variable cv; // a worker ended
};

// What the engine of a port is built with.
struct EngineRecipe {
    std::string chip;
    std::string panel;
    std::string load_mode;
    std::optional<std::chrono::duration<double>> connect_deadline;
    bool skip_unchanged = false;
    bool answer_boxes = false;
};

struct RunnerSlot {
    explicit RunnerSlot(int n) : num(n) {}
    const int num;

    // Built once, by the port's first job on its worker (or by make_engine()),
    // and read by the owner's thread: handed over under the lock.
    std::shared_ptr<engine::Downloader> engine() const {
        std::lock_guard guard(engine_mutex);
        return engine_;
    }
    void set_engine(std::shared_ptr<engine::Downloader> e) {
        std::lock_guard guard(engine_mutex);
        engine_ = std::move(e);
    }

    std::jthread worker;
    std::atomic<bool> alive{false}; // the worker has not ended; written under the channel's mutex

    // Owner thread only; a job's worker reads `port` while it runs.
    bool busy = false;                  // started, last finished event not yet delivered, or a restart pending
    bool stop_asked = false;            // stop() since the last start: no restart follows
    bool restart_pending = false;       // a finished event said `restarts`; the worker waits out the delay
    std::optional<PortJob> restart_job; // as it was started (unprepared), for automatic mode
    std::string port;
    EngineSample reported; // what the observer was last told; a fresh engine is idle

    // The finished job's state where it is not the engine's: a pass held back
    // for its line record. Owner thread only; cleared by the next start.
    std::optional<engine::DlState> held_state;

    std::mutex message_mutex;
    std::optional<std::string> last_message; // of the running job

private:
    mutable std::mutex engine_mutex;
    std::shared_ptr<engine::Downloader> engine_;
};

namespace {

// The engine's message boxes become events; with answer_boxes the worker
// goes on at once with the default answer.
class QueueSink final : public engine::MessageSink {
public:
    QueueSink(std::weak_ptr<RunnerSlot> slot, std::weak_ptr<RunnerChannel> channel, bool answer)
        : slot_(std::move(slot)), channel_(std::move(channel)), answer_(answer) {}

    void show(const engine::MessageRequest& request, std::shared_ptr<engine::MessageReply> reply) override {
        const auto slot = slot_.lock();
        const auto channel = channel_.lock();
        if (answer_ || !slot || !channel)
            reply->answer(request.buttons == engine::MessageButtons::YesNo ? engine::MessageAnswer::Yes
                                                                           : engine::MessageAnswer::Ok);
        if (!slot || !channel) return;
        {
            std::lock_guard guard(slot->message_mutex);
            slot->last_message = request.text;
        }
        // Only an engine that exists shows boxes.
        channel->events.push({slot->num, sample(*slot->engine()), MessageEvent{request, std::move(reply)}});
    }

private:
    std::weak_ptr<RunnerSlot> slot_;
    std::weak_ptr<RunnerChannel> channel_;
    bool answer_;
};

std::shared_ptr<engine::Downloader> build_engine(const EngineRecipe& recipe, const std::shared_ptr<RunnerSlot>& slot,
                                                 const std::shared_ptr<RunnerChannel>& channel) {
    std::shared_ptr<engine::Downloader> e =
        engine::make_downloader(recipe.chip, recipe.panel, slot->num, recipe.load_mode);
    e->set_connect_deadline(recipe.connect_deadline);
    if (recipe.skip_unchanged) e->set_skip_unchanged(true);
    e->set_message_sink(std::make_shared<QueueSink>(slot, channel, recipe.answer_boxes));
    return e;
}

struct WorkerSettings {
    bool factory = false;
    std::chrono::milliseconds restart_delay{0};
    std::filesystem::path log_folder;
    EngineRecipe recipe;
    std::shared_ptr<records::JobRecorder> recorder;
};

// The port's engine, built here when this is its first job; null, with
// `refused` set, when it cannot be built.
std::shared_ptr<engine::Downloader> engine_for_job(const std::shared_ptr<RunnerSlot>& slot,
                                                   const std::shared_ptr<RunnerChannel>& channel,
                                                   const EngineRecipe& recipe, std::optional<std::string>& refused) {
    if (auto existing = slot->engine()) return existing;
    try {
        auto built = build_engine(recipe, slot, channel);
        slot->set_engine(built);
        return built;
    } catch (const std::exception& ex) {
        refused = fmt::format("the engine of port {} could not be made: {}", slot->num, ex.what());
    } catch (...) {
        refused = fmt::format("the engine of port {} could not be made", slot->num);
    }
    return nullptr;
}

// A job that did not run: its finished event says why.
void refuse_job(const std::shared_ptr<RunnerChannel>& channel, const PortJob& job, const engine::Downloader* e,
                std::string why) {
    engine::console_line(fmt::format("{}: {}", job.port, why));
    PortOutcome outcome;
    outcome.num = job.num;
    outcome.port = job.port;
    outcome.kind = job.kind;
    const EngineSample now = e != nullptr ? sample(*e) : EngineSample{};
    outcome.state = now.state;
    outcome.identity = now.identity;
    outcome.refused = std::move(why);
    channel->events.push({job.num, now, FinishedEvent{std::move(outcome)}});
}

std::uint64_t image_bytes(const engine::DownloadList& list) {
    std::uint64_t total = 0;
    for (const engine::DownloadEntry& e : list) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(e.path, ec);
        if (!ec) total += size;
    }
    return total;
}

// Runs one job on its engine, appends its log, queues the finished event;
// true when automatic mode starts it again.
bool run_on_engine(std::stop_token stop, const std::shared_ptr<RunnerSlot>& slot,
                   const std::shared_ptr<RunnerChannel>& channel, PortJob job, const WorkerSettings& settings,
                   engine::Downloader& e) {
    PortOutcome outcome;
    outcome.num = job.num;
    outcome.port = job.port;
    outcome.kind = job.kind;
    const auto started = Clock::now();
    try {
        outcome.image_bytes = job.kind == JobKind::Download ? image_bytes(job.list) : 0;
        e.clear_log_history();
        e.clear_stop_flag();
        // Registered after the flag was cleared: a stop asked for before this
        // point runs the callback here, so it is never lost.
        std::stop_callback on_stop(stop, [&e] { e.stop_download(); });
        // Stub mode on, as every front end runs the jobs.
        if (job.kind == JobKind::Download)
            e.flash_download_test(job.port, job.baud, job.list, true, settings.factory, job.auto_mode, job.not_chg_bin,
                                  engine::mac_record_lock());
        else
            e.flash_erase_test(job.port, job.baud, job.list, true, settings.factory);
    } catch (const std::exception& ex) {
        // The jobs catch their own failures; this keeps a surprise from ending
        // the process. The state stays what the job left.
        engine::console_line(fmt::format("{}: job ended by an unexpected error: {}", job.port, ex.what()));
    } catch (...) {
        engine::console_line(fmt::format("{}: job ended by an unexpected error", job.port));
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();

    const EngineSample end = sample(e);
    outcome.state = end.state;
    outcome.identity = end.identity;
    if (job.kind == JobKind::Download) outcome.provision = e.last_provision();
    outcome.wire_bytes = end.done;
    outcome.total_len = end.total;
    {
        std::lock_guard guard(slot->message_mutex);
        outcome.message = slot->last_message;
    }
    // Rows without a box (and factory mode) still name the failure by number.
    if (const auto failure = e.last_failure(); !outcome.message && failure && !failure->numbered.empty())
        outcome.message = failure->numbered;
    // Before the job log: a chip whose log says it passed has its line record.
    if (settings.recorder && record_job(*settings.recorder, settings.recipe.chip, job, outcome))
        e.append_log(std::string(engine::kRecordNotStored) +
                     ": the chip passed, its record waits for the line database\n");
    try {
        // The station MAC the engine holds now: of this chip, or of the last
        // chip this port read when the job failed before reading one.
        outcome.log_written =
            end.identity.ZAN_MAC_STA && append_job_log(settings.log_folder, *end.identity.ZAN_MAC_STA, e.log_history());
    } catch (const std::exception&) {
        outcome.log_written = false;
    }
    if (!outcome.log_written) engine::console_line("no log file output ... (" + job.port + ")");
    // The owner may still cancel it: a stop asked for before the event is delivered.
    // An erase is the operator's own act: it never starts again by itself.
    outcome.restarts =
        job.kind == JobKind::Download && restarts_after(outcome.state, job.autostart) && !stop.stop_requested();
    const bool restarts = outcome.restarts;
    channel->events.push(
        {job.num, {outcome.state, end.identity, end.done, end.total}, FinishedEvent{std::move(outcome)}});
    return restarts;
}

// The pause before an automatic restart; a stop ends it at once.
void wait_restart_delay(const std::stop_token& stop, std::chrono::milliseconds delay) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, delay, [] { return false; });
}

// The worker: builds the port's engine at its first job, prepares the job,
// runs it and queues its finished event. It holds its slot and the channel,
// so it stays safe if the runner is gone.
void run_job(std::stop_token stop, std::shared_ptr<RunnerSlot> slot, std::shared_ptr<RunnerChannel> channel,
             PortJob job, WorkerSettings settings) {
    std::optional<std::string> refused;
    const std::shared_ptr<engine::Downloader> e = engine_for_job(slot, channel, settings.recipe, refused);
    if (e && job.prepare) {
        try {
            refused = job.prepare(job);
        } catch (const std::exception& ex) {
            refused = fmt::format("the job could not be prepared: {}", ex.what());
        } catch (...) {
            refused = "the job could not be prepared";
        }
    }
    if (refused) {
        refuse_job(channel, job, e.get(), std::move(*refused));
    } else {
        const int num = job.num;
        if (run_on_engine(stop, slot, channel, std::move(job), settings, *e)) {
            wait_restart_delay(stop, settings.restart_delay);
            if (!stop.stop_requested()) channel->events.push({num, sample(*e), RestartDueEvent{}});
        }
    }
    {
        std::lock_guard guard(channel->mutex);
        slot->alive.store(false);
    }
    channel->cv.notify_all();
}

} // namespace
} // namespace detail

using detail::EngineSample;
using detail::RunnerChannel;
using detail::RunnerSlot;

using detail::EngineRecipe;

PortRunner::PortRunner(RunnerOptions options)
    : options_(std::move(options)),
      logger_(config::logger_init("ZanDownloadThread", options_.chip, options_.panel)),
      channel_(std::make_shared<RunnerChannel>(options_.wake)) {}

PortRunner::~PortRunner() {
    stop_all();
    const bool idle = wait_idle(options_.stop_grace);
    // No worker calls into a front end that is going.
    channel_->events.close();
    if (!idle) {
        std::string stuck;
        for (const auto& s : slots())
            if (s->alive.load()) stuck += fmt::format("{}port {} ({})", stuck.empty() ? "" : ", ", s->num, s->port);
        const std::string line =
            fmt::format("{} did not stop within {} ms; the program ends now, without that job's log", stuck,
                        options_.stop_grace.count());
        QB_LOG_ERROR(logger_, "{}", line);
        // Every logger flushes each line it writes; the streams are flushed here too.
        std::fflush(nullptr);
        // Neither detached nor joined: a worker left running while the
        // process destroys its statics uses freed loggers and locks, and
        // joining one that ignores its stop would hang the close for good.
        std::_Exit(options_.stuck_exit_status);
    }
    // Joined here, not in the slot's destructor: a worker that let go of its
    // slot last would otherwise join itself.
    for (const auto& s : slots())
        if (s->worker.joinable()) s->worker.join();
}

std::shared_ptr<RunnerSlot> PortRunner::slot(int num) {
    if (num < 1) throw std::invalid_argument("port number " + std::to_string(num) + " is not 1 or more");
    auto& s = slots_[num];
    if (!s) s = std::make_shared<RunnerSlot>(num);
    return s;
}

EngineRecipe PortRunner::recipe() const {
    return {options_.chip,           options_.panel,       options_.load_mode, options_.connect_deadline,
            options_.skip_unchanged, options_.answer_boxes};
}

std::vector<std::shared_ptr<RunnerSlot>> PortRunner::slots() const {
    std::vector<std::shared_ptr<RunnerSlot>> out;
    out.reserve(slots_.size());
    for (const auto& [num, s] : slots_) out.push_back(s);
    return out;
}

PortSnapshot PortRunner::snapshot(int num) const {
    PortSnapshot out;
    const auto it = slots_.find(num);
    if (it == slots_.end()) return out;
    const auto e = it->second->engine();
    if (!e) return out;
    const EngineSample now = detail::sample(*e);
    out.built = true;
    // A pass held back for its line record stays a failure on the window too.
    const auto& held = it->second->held_state;
    out.state = held && now.state == engine::ZAN_DL_FINISH ? *held : now.state;
    out.done = now.done;
    out.total = now.total;
    out.identity = now.identity;
    out.last_failure = e->last_failure();
    return out;
}

bool PortRunner::reset(int num) {
    const auto it = slots_.find(num);
    if (it == slots_.end()) return true;
    if (running(num)) return false;
    if (const auto e = it->second->engine()) e->reset();
    return true;
}

bool PortRunner::show_secure_warning(int num, std::function<void(const engine::SecureWarning&)> present) {
    const auto s = slot(num);
    auto e = s->engine();
    if (!e) {
        if (s->busy) throw std::logic_error(fmt::format("the engine of port {} is being built by its first job", num));
        e = detail::build_engine(recipe(), s, channel_);
        s->set_engine(e);
    }
    e->set_warning_presenter(std::move(present));
    return e->zan_disp_secure_warning();
}

bool PortRunner::start(PortJob job) {
    const auto s = slot(job.num);
    if (s->busy) return false;
    s->stop_asked = false;
    s->restart_job.reset();
    if (job.autostart != 0) s->restart_job = job;
    launch(s, std::move(job));
    return true;
}

void PortRunner::launch(const std::shared_ptr<RunnerSlot>& s, PortJob job) {
    // The last worker queued its finished event (or its restart) as its last
    // step: it has ended or is about to.
    if (s->worker.joinable()) s->worker.join();
    s->port = job.port;
    s->held_state.reset();
    {
        std::lock_guard guard(s->message_mutex);
        s->last_message.reset();
    }
    detail::WorkerSettings settings{options_.factory, options_.restart_delay, options_.log_folder, recipe(),
                                    options_.recorder};
    s->alive.store(true);
    try {
        s->worker = std::jthread(detail::run_job, s, channel_, std::move(job), std::move(settings));
    } catch (...) {
        s->alive.store(false);
        throw;
    }
    s->busy = true;
}

void PortRunner::restart(const std::shared_ptr<RunnerSlot>& s, PortObserver& observer) {
    if (!s->restart_pending || !s->restart_job) return; // a stop cancelled it
    s->restart_pending = false;
    // As a press of START sets the port back between two chips.
    if (const auto e = s->engine()) e->reset();
    try {
        launch(s, *s->restart_job);
    } catch (const std::exception& e) {
        s->busy = false;
        QB_LOG_ERROR(logger_, "port {}: the automatic restart could not start: {}", s->num, e.what());
        return;
    }
    const PortRef ref{s->num, s->port};
    guarded("restarted", [&] { observer.on_restarted(ref); });
}

void PortRunner::stop(int num) {
    const auto it = slots_.find(num);
    if (it == slots_.end()) return;
    RunnerSlot& s = *it->second;
    if (s.busy) s.stop_asked = true;
    if (s.restart_pending) {
        // The worker only waits out the delay: the port is free now.
        s.restart_pending = false;
        s.busy = false;
    }
    if (s.worker.joinable()) s.worker.request_stop();
}

void PortRunner::stop_all() {
    for (const auto& [num, s] : slots_) stop(num);
}

bool PortRunner::running(int num) const {
    const auto it = slots_.find(num);
    return it != slots_.end() && it->second->busy;
}

bool PortRunner::any_running() const {
    for (const auto& [num, s] : slots_)
        if (s->busy) return true;
    return false;
}

template <typename F>
void PortRunner::guarded(const char* what, F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        QB_LOG_ERROR(logger_, "the front end failed on a {} event: {}", what, e.what());
    } catch (...) {
        QB_LOG_ERROR(logger_, "the front end failed on a {} event", what);
    }
}

void PortRunner::emit_changes(RunnerSlot& s, const EngineSample& now, PortObserver& observer) {
    const PortRef ref{s.num, s.port};
    if (!(now.identity == s.reported.identity)) {
        s.reported.identity = now.identity;
        guarded("identity", [&] { observer.on_identity(ref, now.identity); });
    }
    if (now.state != s.reported.state) {
        s.reported.state = now.state;
        guarded("state", [&] { observer.on_state(ref, now.state); });
    }
    if (now.done != s.reported.done || now.total != s.reported.total) {
        s.reported.done = now.done;
        s.reported.total = now.total;
        guarded("progress", [&] { observer.on_progress(ref, now.done, now.total); });
    }
}

void PortRunner::drain(PortObserver& observer) {
    if (draining_) return;
    draining_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{draining_};

    std::deque<detail::QueuedEvent> events = channel_->events.take();
    std::set<int> finished;
    for (const auto& e : events)
        if (std::holds_alternative<detail::FinishedEvent>(e.what)) finished.insert(e.num);

    for (auto& e : events) {
        const auto s = slot(e.num);
        emit_changes(*s, e.at, observer);
        const PortRef ref{s->num, s->port};
        if (auto* m = std::get_if<detail::MessageEvent>(&e.what)) {
            guarded("message", [&] { observer.on_message(ref, m->request, m->reply); });
        } else if (auto* f = std::get_if<detail::FinishedEvent>(&e.what)) {
            f->outcome.restarts = f->outcome.restarts && !s->stop_asked;
            s->restart_pending = f->outcome.restarts;
            s->busy = s->restart_pending;
            if (f->outcome.line_record && f->outcome.state == engine::ZAN_DL_FAIL) s->held_state = f->outcome.state;
            guarded("finished", [&] { observer.on_finished(f->outcome); });
        } else {
            restart(s, observer);
        }
    }
    // A port whose job ended in this batch was told its final state above;
    // it may even run a new job already, started from on_finished.
    for (const auto& s : slots())
        if (const auto e = s->engine(); e && !finished.contains(s->num)) {
            EngineSample now = detail::sample(*e);
            if (s->held_state && now.state == engine::ZAN_DL_FINISH) now.state = *s->held_state;
            emit_changes(*s, now, observer);
        }
}

void PortRunner::wait_for_events(std::chrono::milliseconds timeout) { channel_->events.wait(timeout); }

bool PortRunner::wait_idle(std::chrono::milliseconds grace) {
    const auto all = slots();
    std::unique_lock lock(channel_->mutex);
    return channel_->cv.wait_for(lock, grace, [&] {
        for (const auto& s : all)
            if (s->alive.load()) return false;
        return true;
    });
}

} // namespace quorben::workspace
