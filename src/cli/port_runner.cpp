/*
 * Runs one download or erase job per port, each with its own engine and thread, while the calling
 * thread polls them and makes the observer calls. Workers hand their results back through the
 * engine's state, the message queue and a done flag; the closing figures are read after the
 * threads are joined. The polling loop also turns a signal or the time limit into one stop request
 * to the engines. All engines are built before the first thread starts, and the queue has to
 * outlive them.
 */
#include "cli/port_runner.h"

#include "cli/exit_codes.h"
#include "cli/output.h"
#include "cli/stop_signal.h"
#include "engine/downloader_factory.h"
#include "engine/mac_record.h"
#include "workspace/job_log.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace quorben::cli {

namespace {

using Clock = std::chrono::steady_clock;

// States are sampled this often; a state shorter than this may not be reported.
constexpr auto kPollPeriod = std::chrono::milliseconds(20);
// Checked once per poll, so the real gap between ticks is this or up to about one poll period
// more.
constexpr auto kTickPeriod = std::chrono::milliseconds(200);
// After a stop, jobs end at their next stop check (at most one read time-out
// of a few seconds); this bounds the wait for a job that does not.
constexpr auto kStopGrace = std::chrono::seconds(30);

struct PendingMessage {
    std::size_t index;
    std::string text;
};

class MessageQueue {
public:
    void push(std::size_t index, std::string text) {
        std::lock_guard g(m_);
        q_.push_back({index, std::move(text)});
    }
    // The whole queue is swapped out under the lock, so the observer runs later without holding it
    // and a job that pushes a message does not wait for output.
    std::deque<PendingMessage> drain() {
        std::lock_guard g(m_);
        return std::exchange(q_, {});
    }

private:
    std::mutex m_;
    std::deque<PendingMessage> q_;
};

// The engine's message boxes, headless: handed to the main thread as a line
// and answered at once with the default (OK).
class QueueSink : public engine::MessageSink {
public:
    QueueSink(std::size_t index, MessageQueue& queue) : index_(index), queue_(queue) {}
    void show(const engine::MessageRequest& request, std::shared_ptr<engine::MessageReply> reply) override {
        queue_.push(index_, request.text);
        // Answered on the thread that asked, so the job goes on without waiting for the main loop.
        reply->answer(request.buttons == engine::MessageButtons::YesNo ? engine::MessageAnswer::Yes
                                                                       : engine::MessageAnswer::Ok);
    }

private:
    std::size_t index_;
    MessageQueue& queue_;
};

// Kept behind a unique_ptr: the atomic makes it immovable, and its thread holds a reference to it.
// The job thread writes started and ended; reported and message are touched by the main thread
// only.
struct Worker {
    std::unique_ptr<engine::Downloader> engine;
    std::thread thread;
    std::atomic<bool> done{false};
    Clock::time_point started{};
    Clock::time_point ended{};
    engine::DlState reported = engine::ZAN_DL_IDLE; // a fresh engine is idle: not a change
    std::optional<std::string> message;
};

void run_job(Worker& w, const RunOptions& options, const PortJob& job) {
    engine::Downloader& e = *w.engine;
    e.clear_log_history();
    e.clear_stop_flag();
    w.started = Clock::now();
    // Boxes are answered automatically, so every failure may show its numbered
    // message: the jobs are run as in the development work mode.
    constexpr bool factory = false;
    try {
        if (options.job == JobType::Download)
            e.flash_download_test(job.port, job.baud, job.list, true, factory, false, options.not_chg_bin,
                                  engine::mac_record_lock());
        else
            e.flash_erase_test(job.port, job.baud, job.list, true, factory);
    } catch (const std::exception& ex) {
        // The jobs catch their own failures; this only keeps a surprise from
        // ending the whole process. The state stays what the job left.
        error_line("quorben-cli: " + job.port + ": job ended by an unexpected error: " + ex.what());
    }
    // Taken before the log is written, so the reported seconds cover the job alone.
    w.ended = Clock::now();

    // The log is filed under the chip's MAC, so a job that ended before the MAC was known gets the
    // error line instead.
    const engine::ChipIdentity id = e.identity();
    if (!id.ZAN_MAC_STA || !workspace::append_job_log("logs", *id.ZAN_MAC_STA, e.log_history()))
        error_line("no log file output ... (" + job.port + ")");
    // Must stay last: paired with the acquire load in run_ports, a true flag means the final state
    // and the job's messages are already in place.
    w.done.store(true, std::memory_order_release);
}

} // namespace

RunResult run_ports(const RunOptions& options, const std::vector<PortJob>& jobs, RunObserver& observer) {
    MessageQueue messages;
    std::vector<std::unique_ptr<Worker>> workers;
    workers.reserve(jobs.size());
    // If building an engine throws, no thread is running yet. Unwinding past a joinable
    // std::thread would end the process.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto w = std::make_unique<Worker>();
        w->engine = engine::make_downloader(options.chip, options.panel, jobs[i].num, options.load_mode);
        w->engine->set_message_sink(std::make_shared<QueueSink>(i, messages));
        workers.push_back(std::move(w));
    }
    // The threads keep references to options and jobs, so both must stay alive and unmoved until
    // the joins below.
    for (std::size_t i = 0; i < jobs.size(); ++i)
        workers[i]->thread = std::thread(run_job, std::ref(*workers[i]), std::cref(options), std::cref(jobs[i]));

    RunResult result;
    result.ports.resize(jobs.size());
    const auto start = Clock::now();
    auto next_tick = start;
    std::optional<Clock::time_point> stop_deadline;

    auto deliver_messages = [&] {
        for (PendingMessage& m : messages.drain()) {
            // The observer gets each message, but the outcome keeps only the latest one of a port.
            workers[m.index]->message = m.text;
            observer.on_message(jobs[m.index].port, m.text);
        }
    };
    auto snapshot = [&](std::size_t i) {
        const Worker& w = *workers[i];
        PortOutcome& o = result.ports[i];
        o.port = jobs[i].port;
        o.state = w.engine->state();
        o.identity = w.engine->identity();
        o.bytes_written = w.engine->process_num();
        o.total_len = w.engine->total_len();
        o.message = w.message;
    };

    while (true) {
        bool all_done = true;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            Worker& w = *workers[i];
            // The flag is read before the state. The other way round, a job could finish between
            // the two reads and the loop would end with its last state unreported.
            const bool done = w.done.load(std::memory_order_acquire);
            const engine::DlState s = w.engine->state();
            if (s != w.reported) {
                w.reported = s;
                observer.on_state(i, jobs[i].port, s, w.engine->identity());
            }
            all_done = all_done && done;
        }
        // Comes before the break, so that messages from the last job to finish are still
        // delivered.
        deliver_messages();
        if (all_done) break;

        const auto now = Clock::now();
        // An empty deadline also means that no stop was requested yet, so the request goes out
        // once and later passes only watch the grace period.
        if (!stop_deadline) {
            std::string why;
            if (stop_signalled())
                why = "signal " + std::to_string(stop_signal_number());
            else if (options.timeout_s > 0 && now - start >= std::chrono::duration<double>(options.timeout_s))
                why = "time limit of " + std::to_string(options.timeout_s) + " s";
            if (!why.empty()) {
                result.interrupted = true;
                observer.on_stop_requested(why);
                for (auto& w : workers) w->engine->stop_download();
                stop_deadline = now + kStopGrace;
            }
        } else if (now > *stop_deadline) {
            error_line("quorben-cli: a port did not stop within " + std::to_string(kStopGrace.count()) +
                       " s; leaving without it");
            // Ends the process without running destructors; destroying the thread that is still
            // joinable would call std::terminate.
            std::_Exit(kExitInterrupted);
        }
        if (now >= next_tick) {
            for (std::size_t i = 0; i < workers.size(); ++i) snapshot(i);
            observer.on_tick(result.ports);
            // Counted from now and not from the old due time, so a slow observer is not followed
            // by a burst of late ticks.
            next_tick = now + kTickPeriod;
        }
        std::this_thread::sleep_for(kPollPeriod);
    }

    for (std::size_t i = 0; i < workers.size(); ++i) {
        // The join puts the worker's writes of started and ended before the reads here, and the
        // snapshot after it holds the final figures.
        workers[i]->thread.join();
        snapshot(i);
        result.ports[i].seconds = std::chrono::duration<double>(workers[i]->ended - workers[i]->started).count();
    }
    return result;
}

// Passing on all ports wins even over an interrupted run. With one port finished and another
// stopped by a signal the result is kExitInterrupted; an empty run that was not interrupted gives
// kExitJobFailed.
int exit_status(const RunResult& result) {
    bool all_passed = !result.ports.empty();
    for (const PortOutcome& p : result.ports) all_passed = all_passed && p.passed();
    if (all_passed) return kExitOk;
    return result.interrupted ? kExitInterrupted : kExitJobFailed;
}

} // namespace quorben::cli
