// The per-port runner without a window: real engines against virtual chips,
// each its own process on a pseudo-terminal. Also run under the thread
// sanitizer (label concurrency).
#include "workspace/port_runner.h"

#include "config/my_logger.h"
#include "config/param_save_load.h"
#include "config/tool_path.h"
#include "silent_port.h"
#include "temp_dir.h"
#include "test_files.h"
#include "vchip_control.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace quorben::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::DlState;
using Bytes = std::vector<std::uint8_t>;

// Bytes in one 64-byte block share a base value, and each index divisible by 7 adds itself on top,
// so a shifted or repeated block shows up in a comparison. With seed 3, index 0 gives 3 * 31 = 93,
// index 7 gives 93 + 7 = 100 and index 70 gives 4 * 31 + 70 = 194. The cast keeps the low eight
// bits.
Bytes pattern(std::size_t size, unsigned seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>((i / 64 + seed) * 31 + (i % 7 == 0 ? i : 0));
    return b;
}

// Everything an observer was told, per port number, and on which thread.
class Recorder : public PortObserver {
public:
    // Kept in a map keyed by port number, where operator[] creates an empty entry, so a test may
    // ask about a port before its first event has come.
    struct Port {
        std::vector<DlState> states;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        std::vector<std::string> macs;  // ZAN_MAC of each identity event
        std::string mac_at_first_write; // identity known when DOWNLOADING/VERIFY/FINISH was first told
        std::vector<std::string> messages;
        std::vector<PortOutcome> finished;
        int restarts = 0; // on_restarted
    };

    void on_identity(const PortRef& ref, const engine::ChipIdentity& id) override {
        note_thread();
        ports[ref.num].macs.push_back(id.ZAN_MAC);
    }
    void on_state(const PortRef& ref, DlState s) override {
        note_thread();
        Port& p = ports[ref.num];
        p.states.push_back(s);
        const bool writing =
            s == engine::ZAN_DL_DOWNLOADING || s == engine::ZAN_DL_VERIFY || s == engine::ZAN_DL_FINISH;
        // Set once, from the latest identity, and not overwritten by later writing states. It
        // stays empty as long as no identity has come before such a state.
        if (writing && p.mac_at_first_write.empty() && !p.macs.empty()) p.mac_at_first_write = p.macs.back();
        // The throw follows the recording, so a test can still count the states that were
        // delivered to an observer that broke.
        if (throw_on_state) throw std::runtime_error("state display broke");
    }
    void on_progress(const PortRef& ref, std::uint64_t done, std::uint64_t total) override {
        note_thread();
        ports[ref.num].progress.emplace_back(done, total);
        // An int has no what(), so this takes the path of a handler for exceptions of unknown
        // type.
        if (throw_on_progress) throw 42; // not even a std::exception
    }
    void on_message(const PortRef& ref, const engine::MessageRequest& request,
                    const std::shared_ptr<engine::MessageReply>& reply) override {
        note_thread();
        ports[ref.num].messages.push_back(request.text);
        // Holding the shared reply lets a test answer the box long after this callback has
        // returned.
        replies.push_back(reply);
        // Runs after the message and its reply are stored, so a nested drain can compare counts
        // that already include this box.
        if (nested) nested();
    }
    void on_restarted(const PortRef& ref) override {
        note_thread();
        ++ports[ref.num].restarts;
    }
    void on_finished(const PortOutcome& o) override {
        note_thread();
        ports[o.num].finished.push_back(o);
        if (then) then(o);
        if (throw_on_finished) throw std::runtime_error("counter display broke");
    }

    // There is no lock here: the recorder relies on being called by the one thread that drains,
    // which is also the thread that reads these fields.
    std::map<int, Port> ports;
    std::vector<std::shared_ptr<engine::MessageReply>> replies;
    std::set<std::thread::id> threads;
    bool throw_on_state = false;
    bool throw_on_progress = false;
    bool throw_on_finished = false;
    std::function<void()> nested;                 // called from on_message
    std::function<void(const PortOutcome&)> then; // called from on_finished

private:
    // A set folds repeated calls together, so a run delivered wholly on one thread leaves exactly
    // one element.
    void note_thread() { threads.insert(std::this_thread::get_id()); }
};

// Gives each test its own temporary working folder. The working folder belongs to the whole
// process, which is why relative names such as app.bin and logs resolve there for the worker
// threads too.
class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        // Comes before the path setup and before a test writes its files, so that relative paths
        // point into the temporary folder from the start.
        fs::current_path(dir_.path());
        config::init_path_dict();
    }
    // The fixture's members outlive TearDown, so the process has left the temporary folder by the
    // time dir_ is destroyed.
    void TearDown() override { fs::current_path(old_); }

    // Paced unless `extra` holds "--no-pace".
    std::unique_ptr<test::VirtualChip> chip(const std::string& state, const std::string& mac,
                                            std::vector<std::string> extra = {}) {
        // The state name becomes a folder under the temporary one, where tests read flash.bin
        // back. Two chips in one test therefore need different names.
        return std::make_unique<test::VirtualChip>(
            "ZAN7100",
            test::ChipOptions{.pace = true, .state = dir_.path() / state, .mac = mac, .extra = std::move(extra)});
    }

    static RunnerOptions options() {
        RunnerOptions o;
        o.chip = "ZAN7100";
        o.panel = "multi";
        return o;
    }

    // The list may be left empty when a test expects the job to be rejected or stopped, or when
    // its preparation fills the list in.
    static PortJob job(int num, std::string port, engine::DownloadList list = {}) {
        PortJob j;
        j.num = num;
        j.port = std::move(port);
        j.baud = 460800;
        j.list = std::move(list);
        return j;
    }

    // Drains on this thread until `done` holds; false after a generous budget.
    static bool drain_until(PortRunner& runner, PortObserver& observer, const std::function<bool()>& done,
                            std::chrono::seconds budget = 120s) {
        // A steady clock keeps the budget unaffected by changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + budget;
        // The condition is tested first, so one that already holds drains nothing. It runs on the
        // draining thread between drains, which lets it read the recorder without a lock.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The short wait bounds the time between two checks, so conditions on a snapshot and
            // the deadline are looked at even when no event arrives.
            runner.wait_for_events(20ms);
            runner.drain(observer);
        }
        return true;
    }

    test::TempDir dir_;
    fs::path old_;
};

// Two jobs share one runner and one image but have separate chips, so a mix-up between ports would
// show as a wrong MAC, log or flash content.
TEST_F(Runner, PortsRunInParallelAndEveryEventComesOnTheDrainingThread) {
    const Bytes app = pattern(0x8000, 3);
    test::write_file("app.bin", app);
    auto a = chip("a", "02:00:00:00:31:01", {"--no-pace"});
    auto b = chip("b", "02:00:00:00:31:02", {"--no-pace"});

    // Atomic so that the count holds when the hook is called from the workers. It is declared
    // before the runner and so outlives it, which the hook's reference needs.
    std::atomic<int> wakes{0};
    RunnerOptions o = options();
    o.wake = [&] { ++wakes; };
    PortRunner runner(o);
    Recorder seen;
    ASSERT_TRUE(runner.start(job(1, a->port(), {{"app.bin", 0x10000}})));
    ASSERT_TRUE(runner.start(job(2, b->port(), {{"app.bin", 0x10000}})));
    EXPECT_TRUE(runner.running(1));
    // Nothing has been drained yet, so the first job still holds port 1 and the second start must
    // return false without disturbing it.
    EXPECT_FALSE(runner.start(job(1, a->port()))) << "one job at a time on a port";
    // The checks below need the finished event to be delivered by the time any_running turns
    // false, since the loop stops draining at that moment.
    ASSERT_TRUE(drain_until(runner, seen, [&] { return !runner.any_running(); }));

    // Comparing with a one-element set proves both that events came and that none came on a
    // worker.
    EXPECT_EQ(seen.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_GT(wakes.load(), 0) << "each finished job wakes the front end";
    // The MAC is reported without its colons: 02:00:00:00:31:01 given to the chip is expected back
    // as 020000003101.
    for (const auto& [num, state, mac] : {std::tuple{1, "a", "020000003101"}, std::tuple{2, "b", "020000003102"}}) {
        SCOPED_TRACE(num);
        const Recorder::Port& p = seen.ports[num];
        ASSERT_EQ(p.finished.size(), 1u);
        const PortOutcome& out = p.finished[0];
        EXPECT_TRUE(out.passed()) << engine::state_name(out.state);
        EXPECT_EQ(out.identity.ZAN_MAC, mac);
        // Counts the bytes of the image itself, here 0x8000 = 32768. The bytes sent on the wire
        // are a separate figure, compared below with the total length and not with this size.
        EXPECT_EQ(out.image_bytes, app.size());
        EXPECT_GT(out.wire_bytes, 0u);
        EXPECT_EQ(out.wire_bytes, out.total_len);
        EXPECT_FALSE(out.message.has_value());

        ASSERT_FALSE(p.states.empty());
        EXPECT_EQ(p.states.back(), engine::ZAN_DL_FINISH) << "the final state comes before finished";
        EXPECT_NE(std::find(p.states.begin(), p.states.end(), engine::ZAN_DL_SYNC), p.states.end());
        EXPECT_EQ(p.mac_at_first_write, mac) << "identity comes before the state that announces it";
        // Starts at 1 to compare neighbours, so an empty list or a single entry passes here; the
        // assertion after the loop catches the empty one. Equal neighbours are allowed.
        for (std::size_t i = 1; i < p.progress.size(); ++i)
            EXPECT_GE(p.progress[i].first, p.progress[i - 1].first) << "progress never goes back within a job";
        ASSERT_FALSE(p.progress.empty());
        EXPECT_EQ(p.progress.back().first, p.progress.back().second);

        EXPECT_TRUE(out.log_written);
        // The log is named after the MAC, so each of the two ports must have written its own file,
        // such as logs/020000003101.txt.
        const Bytes log = test::read_file(fs::path("logs") / (std::string(mac) + ".txt"));
        EXPECT_NE(std::string(log.begin(), log.end()).find("Download button pressed"), std::string::npos);
        // Reads back flash offsets 0x10000 to 0x17FFF from the chip's state folder, which checks
        // the written data independently of what the engine reported.
        EXPECT_EQ(test::read_file_range(dir_.path() / state / "flash.bin", 0x10000, app.size()), app);
    }
}

TEST_F(Runner, OnePortStopsAndStartsAgainWhileAnotherRuns) {
    test::write_file("app.bin", pattern(0x20000, 5));
    test::SilentPort silent;
    auto c = chip("c", "02:00:00:00:32:01"); // paced: the write takes a while

    // Outlives the inner block so that the runner is destroyed first, while the observer it was
    // drained into still exists.
    Recorder seen;
    {
        PortRunner runner(options());
        ASSERT_TRUE(runner.start(job(1, silent.name(), {{"app.bin", 0x10000}})));
        ASSERT_TRUE(runner.start(job(2, c->port(), {{"app.bin", 0x10000}})));
        // With no chip answering, the job on the silent port stays in its sync state until it is
        // stopped, which gives the test a fixed point to stop it at.
        const auto stuck_in_sync = [&] {
            const auto& s = seen.ports[1].states;
            return std::find(s.begin(), s.end(), engine::ZAN_DL_SYNC) != s.end();
        };
        ASSERT_TRUE(drain_until(runner, seen, stuck_in_sync));
        // A zero timeout turns the wait into a plain question, and two jobs are still under way.
        EXPECT_FALSE(runner.wait_idle(0ms));

        runner.stop(1);
        // Waits for port 1 alone. Waiting for any_running here would also wait for the download on
        // port 2 and hide whether one stop can end one job.
        ASSERT_TRUE(drain_until(runner, seen, [&] { return !runner.running(1); }));
        ASSERT_EQ(seen.ports[1].finished.size(), 1u);
        EXPECT_EQ(seen.ports[1].finished[0].state, engine::ZAN_DL_STOP);

        // Started again and stopped at once: a stop that comes before the
        // worker is under way is not lost.
        ASSERT_TRUE(runner.start(job(1, silent.name())));
        runner.stop(1);
        // Counts finished events because the first stop already left one behind; the second job
        // must add its own.
        ASSERT_TRUE(drain_until(runner, seen, [&] { return seen.ports[1].finished.size() == 2; }));
        EXPECT_EQ(seen.ports[1].finished[1].state, engine::ZAN_DL_STOP);

        ASSERT_TRUE(drain_until(runner, seen, [&] { return !runner.any_running(); }));
        ASSERT_EQ(seen.ports[2].finished.size(), 1u);
        EXPECT_TRUE(seen.ports[2].finished[0].passed()) << engine::state_name(seen.ports[2].finished[0].state);
        // Delivered finished events: the workers end right after queuing them.
        EXPECT_TRUE(runner.wait_idle(30s));

        // Left running: the runner's end stops it and waits for it.
        ASSERT_TRUE(runner.start(job(3, silent.name())));
    }
    // The port is free again: a new job on it waits for a chip, it is not refused as busy.
    PortRunner again(options());
    ASSERT_TRUE(again.start(job(1, silent.name())));
    Recorder later;
    ASSERT_TRUE(drain_until(again, later, [&] {
        const auto& s = later.ports[1].states;
        return std::find(s.begin(), s.end(), engine::ZAN_DL_SYNC) != s.end();
    }));
    again.stop(1);
    ASSERT_TRUE(drain_until(again, later, [&] { return !again.any_running(); }));
    // at(0) throws if no finished event was recorded, so the test fails clearly instead of reading
    // past an empty vector.
    EXPECT_EQ(later.ports[1].finished.at(0).state, engine::ZAN_DL_STOP);
}

TEST_F(Runner, AnObserverThatThrowsIsLoggedAndTheRunGoesOn) {
    std::mutex lines_mutex;
    std::vector<std::string> console;
    // The writer may be called from several threads, hence the lock. It refers to locals of this
    // test, so it has to be removed before they go.
    config::set_console_writer([&](config::ConsoleStream, std::string_view line) {
        std::lock_guard g(lines_mutex);
        console.emplace_back(line);
    });
    // Locals are destroyed in reverse order: the runner declared below ends first, then this guard
    // removes the writer, and only then do the vector and mutex go. Moving the guard below the
    // runner would let workers outlast the writer.
    struct Restore {
        ~Restore() { config::set_console_writer(nullptr); }
    } restore;

    test::write_file("app.bin", pattern(0x4000, 7));
    auto c = chip("c", "02:00:00:00:33:01", {"--no-pace"});
    PortRunner runner(options());
    Recorder seen;
    seen.throw_on_state = seen.throw_on_progress = seen.throw_on_finished = true;
    ASSERT_TRUE(runner.start(job(1, c->port(), {{"app.bin", 0x10000}})));
    ASSERT_TRUE(drain_until(runner, seen, [&] { return !runner.any_running(); }));

    ASSERT_EQ(seen.ports[1].finished.size(), 1u);
    EXPECT_TRUE(seen.ports[1].finished[0].passed());
    EXPECT_EQ(seen.ports[1].states.back(), engine::ZAN_DL_FINISH) << "every state still told";
    // This lock is declared after the runner, so it is released before the runner is destroyed and
    // lines logged during that shutdown can still take the mutex.
    std::lock_guard g(lines_mutex);
    const auto logged = [&](const std::string& what) {
        return std::any_of(console.begin(), console.end(),
                           [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    EXPECT_TRUE(logged("failed on a state event: state display broke"));
    // The progress callback throws an int, which carries no text, so only the fixed part of the
    // line can be checked. The other two must include the exception's message.
    EXPECT_TRUE(logged("failed on a progress event"));
    EXPECT_TRUE(logged("failed on a finished event: counter display broke"));
}

// The bad-md5 fault makes verification fail and raises a box, which this runner leaves for the
// observer to answer.
TEST_F(Runner, ABoxHoldsItsWorkerUntilAnsweredOrStopped) {
    test::write_file("app.bin", pattern(0x4000, 9));
    auto c = chip("c", "02:00:00:00:34:01", {"--no-pace", "--fault", "bad-md5"});
    PortRunner runner(options()); // boxes wait for the observer
    Recorder seen;
    int nested_drains = 0;
    // Called from inside on_message while an outer drain is running. If the inner drain delivered
    // the same box again, the count would rise from 1 and this function would call itself anew.
    seen.nested = [&] {
        // A front end that pumps events inside a callback must not get them twice.
        const std::size_t before = seen.ports[1].messages.size();
        runner.drain(seen);
        EXPECT_EQ(seen.ports[1].messages.size(), before);
        ++nested_drains;
    };

    ASSERT_TRUE(runner.start(job(1, c->port(), {{"app.bin", 0x10000}})));
    ASSERT_TRUE(drain_until(runner, seen, [&] { return !seen.replies.empty(); }));
    // rfind with position 0 matches at the start of the string only, so a result of 0 means that
    // the message begins with this text.
    EXPECT_EQ(seen.ports[1].messages.at(0).rfind("19-verify md5 check fail", 0), 0u) << seen.ports[1].messages[0];
    // Gives a worker that did not wait up to about 300 ms to finish and have its event delivered,
    // before the test claims that it is still held.
    for (int i = 0; i < 10; ++i) {
        runner.wait_for_events(30ms);
        runner.drain(seen);
    }
    EXPECT_TRUE(runner.running(1)) << "the worker waits for the answer";
    EXPECT_TRUE(seen.ports[1].finished.empty());
    // Releases the worker with an answer; the job then goes on to its own end, which is the
    // download error and not a stop.
    seen.replies.back()->answer(engine::MessageAnswer::Ok);
    ASSERT_TRUE(drain_until(runner, seen, [&] { return !runner.any_running(); }));
    ASSERT_EQ(seen.ports[1].finished.size(), 1u);
    EXPECT_EQ(seen.ports[1].finished[0].state, engine::ZAN_DL_DOWNLOAD_ERROR);
    EXPECT_EQ(seen.ports[1].finished[0].message.value_or("").rfind("19-verify md5 check fail", 0), 0u);
    EXPECT_EQ(nested_drains, 1);

    // The same box left unanswered: a stop releases the worker.
    ASSERT_TRUE(runner.start(job(1, c->port(), {{"app.bin", 0x10000}})));
    // Replies are kept across jobs, so the second box is recognised by the count reaching 2.
    // Testing for a non-empty list would pass at once.
    ASSERT_TRUE(drain_until(runner, seen, [&] { return seen.replies.size() == 2; }));
    runner.stop(1);
    ASSERT_TRUE(drain_until(runner, seen, [&] { return !runner.any_running(); }));
    EXPECT_EQ(seen.ports[1].finished.size(), 2u);
}

// The owner's thread (the window's) never builds an engine nor prepares a
// job: an engine reads its settings when it is built, here from a panel file
// that does not parse, so the store's warning names the thread that read it.
TEST_F(Runner, EnginesAreBuiltAndJobsPreparedOnTheWorkersNotOnTheOwnersThread) {
    // The warning handler and the preparation each note the thread they run on, and both notes are
    // compared with this one after the job has ended.
    const Bytes app = pattern(0x4000, 11);
    test::write_file("app.bin", app);
    test::write_text("configure/zan7100/multi_download.conf", "this line is no setting\n");
    auto c = chip("c", "02:00:00:00:35:01", {"--no-pace"});
    std::mutex mutex;
    std::set<std::thread::id> read_on;
    config::set_settings_warning_handler([&](const std::string&) {
        std::lock_guard guard(mutex);
        read_on.insert(std::this_thread::get_id());
    });
    // Declared before the runner, so the handler stays in place until the runner has ended and is
    // removed before the mutex and the set it refers to are destroyed.
    struct Unset {
        ~Unset() { config::set_settings_warning_handler(nullptr); }
    } unset;

    PortRunner runner(options());
    EXPECT_FALSE(runner.snapshot(1).built) << "no engine before its port's first job";
    // Written by the worker without a lock, and read here only after the drain loop has seen the
    // job end.
    std::optional<std::thread::id> prepared_on;
    PortJob j = job(1, c->port());
    // The preparation gets the job itself and may change it. Returning nullopt lets the job run,
    // while a string would refuse it. The list was left empty, so the flash check below can pass
    // only with the list set here.
    j.prepare = [&](PortJob& self) -> std::optional<std::string> {
        prepared_on = std::this_thread::get_id();
        self.list = {{"app.bin", 0x10000}};
        return std::nullopt;
    };
    ASSERT_TRUE(runner.start(std::move(j)));
    Recorder seen;
    ASSERT_TRUE(drain_until(runner, seen, [&] { return !runner.any_running(); }));

    {
        std::lock_guard guard(mutex);
        // Must come before the next check, since an empty set would also not contain this thread.
        ASSERT_FALSE(read_on.empty()) << "the engine read its panel file";
        EXPECT_FALSE(read_on.contains(std::this_thread::get_id()));
    }
    ASSERT_TRUE(prepared_on.has_value());
    EXPECT_NE(*prepared_on, std::this_thread::get_id());
    ASSERT_EQ(seen.ports[1].finished.size(), 1u);
    EXPECT_TRUE(seen.ports[1].finished[0].passed()) << engine::state_name(seen.ports[1].finished[0].state);
    EXPECT_EQ(test::read_file_range(dir_.path() / "c" / "flash.bin", 0x10000, app.size()), app)
        << "the job wrote the list its preparation made";
    EXPECT_TRUE(runner.snapshot(1).built);
}

// A preparation that refuses (or fails) ends the job before it touches the
// chip: the finished event says why, no log is written, and the port is free.
struct Refusal {
    const char* what;
    // Runs in place of a real preparation and either returns the reason or throws; shown is the
    // text expected in the outcome.
    std::function<std::optional<std::string>(PortJob&)> prepare;
    std::string shown;
    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
    // raw bytes of the structure.
    friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }
};

// Runner already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RefusedJob : public Runner, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedJob, EndsUnrunWithItsReasonAndThePortIsFreeAgain) {
    const Bytes app = pattern(0x2000, 12);
    test::write_file("app.bin", app);
    auto c = chip("c", "02:00:00:00:36:01", {"--no-pace"});
    PortRunner runner(options());
    Recorder seen;
    // The list is complete and the chip answers, so the preparation is the only thing that can
    // keep this job from running.
    PortJob refused = job(1, c->port(), {{"app.bin", 0x10000}});
    refused.prepare = GetParam().prepare;
    ASSERT_TRUE(runner.start(std::move(refused)));
    ASSERT_TRUE(drain_until(runner, seen, [&] { return !runner.any_running(); }));
    ASSERT_EQ(seen.ports[1].finished.size(), 1u);
    const PortOutcome& out = seen.ports[1].finished[0];
    EXPECT_EQ(out.refused, GetParam().shown);
    // The job ended before it ran, so the state is still idle and not a failure; the refusal is
    // what tells the two apart.
    EXPECT_EQ(out.state, engine::ZAN_DL_IDLE);
    EXPECT_FALSE(out.log_written);
    EXPECT_NE(test::read_file_range(dir_.path() / "c" / "flash.bin", 0x10000, app.size()), app)
        << "the chip was never written";

    // The same job without a preparation succeeds on the same runner, port and chip, which shows
    // that the refusal left nothing behind.
    ASSERT_TRUE(runner.start(job(1, c->port(), {{"app.bin", 0x10000}})));
    ASSERT_TRUE(drain_until(runner, seen, [&] { return !runner.any_running(); }));
    ASSERT_EQ(seen.ports[1].finished.size(), 2u);
    EXPECT_TRUE(seen.ports[1].finished[1].passed());
    EXPECT_FALSE(seen.ports[1].finished[1].refused.has_value());
}

// A returned reason is shown word for word, while an exception's text is put after a fixed prefix.
// The what field also names the generated tests, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Preparations, RefusedJob,
                         ::testing::Values(Refusal{"Refuses",
                                                   [](PortJob&) -> std::optional<std::string> {
                                                       return "the working folder is full";
                                                   },
                                                   "the working folder is full"},
                                           Refusal{"Throws",
                                                   [](PortJob&) -> std::optional<std::string> {
                                                       throw std::runtime_error("no space left on device");
                                                   },
                                                   "the job could not be prepared: no space left on device"}),
                         [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.what); });

// Automatic mode without a window: the chip is written, taken away (the job
// ends in ZAN_DL_AUTO_RESTART), and the runner starts the job again for the
// next chip; a stop ends the line.
TEST_F(Runner, AutomaticModeStartsTheJobAgainForTheNextChipUntilStopped) {
    const Bytes app = pattern(0x4000, 13);
    test::write_file("app.bin", app);
    const fs::path control = dir_.path() / "control.sock";
    auto c = chip("c", "02:00:00:00:37:01", {"--no-pace", "--control", control.string()});
    PortRunner runner(options());
    Recorder seen;
    PortJob j = job(1, c->port(), {{"app.bin", 0x10000}});
    j.auto_mode = true;
    j.autostart = 1;
    ASSERT_TRUE(runner.start(std::move(j)));
    // In this mode a written chip does not end the job: it moves on to the detect state and stays
    // there until the chip is removed, so the test waits on the snapshot and not on a finished
    // event.
    ASSERT_TRUE(drain_until(runner, seen, [&] { return runner.snapshot(1).state == engine::ZAN_DL_DETECT; }));
    const std::string first_mac = runner.snapshot(1).identity.ZAN_MAC;
    EXPECT_EQ(first_mac, "020000003701");

    // The control command reports failure by a reply beginning with "error"; npos means that the
    // reply does not begin so.
    EXPECT_EQ(test::control_command(control.string(), "remove").rfind("error", 0), std::string::npos);
    // The restart is told after the finished event of the run before it, so one restart goes with
    // exactly one finished event.
    ASSERT_TRUE(drain_until(runner, seen, [&] { return seen.ports[1].restarts == 1; }));
    ASSERT_EQ(seen.ports[1].finished.size(), 1u);
    EXPECT_EQ(seen.ports[1].finished[0].state, engine::ZAN_DL_AUTO_RESTART);
    EXPECT_TRUE(seen.ports[1].finished[0].restarts);
    EXPECT_TRUE(runner.running(1)) << "the port stays taken across the restart";
    EXPECT_FALSE(runner.start(job(1, c->port())));

    // The next chip: a fresh one, written by the restarted job.
    EXPECT_EQ(test::control_command(control.string(), "attach").rfind("error", 0), std::string::npos);
    // The state alone is not enough, because it is the same one the first chip ended in. The
    // changed MAC shows that the snapshot belongs to the next chip.
    ASSERT_TRUE(drain_until(runner, seen, [&] {
        const PortSnapshot now = runner.snapshot(1);
        return now.state == engine::ZAN_DL_DETECT && now.identity.ZAN_MAC != first_mac;
    }));
    EXPECT_EQ(test::read_file_range(dir_.path() / "c" / "flash.bin", 0x10000, app.size()), app);
    // The second chip is written but still attached, so its job has not ended and the count stays
    // at the first chip's event.
    EXPECT_EQ(seen.ports[1].finished.size(), 1u);

    runner.stop(1);
    ASSERT_TRUE(drain_until(runner, seen, [&] { return !runner.running(1); }));
    ASSERT_EQ(seen.ports[1].finished.size(), 2u);
    EXPECT_EQ(seen.ports[1].finished[1].state, engine::ZAN_DL_STOP);
    EXPECT_FALSE(seen.ports[1].finished[1].restarts);
    EXPECT_TRUE(runner.wait_idle(30s));
    EXPECT_EQ(seen.ports[1].restarts, 1);
    // Called once the workers are idle; it succeeds and puts the port's snapshot, which had kept
    // the last result, back to idle.
    EXPECT_TRUE(runner.reset(1));
    EXPECT_EQ(runner.snapshot(1).state, engine::ZAN_DL_IDLE);
}

// Which ends start a job again, and that a stop in the pause before the
// restart frees the port at once and nothing starts after it.
struct RestartCase {
    const char* what;
    // Together with autostart this decides the expected result: of the cases listed below, a
    // failed download with autostart 1 is the only one that restarts.
    JobKind kind;
    int autostart;
    bool restarts;
    friend void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.what; }
};

class FailedJobRestart : public Runner, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(FailedJobRestart, RestartsAsTheSettingSaysAndAStopInThePauseCancelsIt) {
    test::write_file("app.bin", pattern(0x2000, 14));
    auto c = chip("c", "02:00:00:00:38:01", {"--no-pace", "--fault", "bad-md5"});
    RunnerOptions o = options();
    // The failed verification raises a box, and nobody in this test answers it. Without this
    // option the worker would wait there and the job would not end.
    o.answer_boxes = true;
    // Far longer than the 120 s drain budget, so the pause cannot run out by itself and a port
    // that comes free was freed by the stop.
    o.restart_delay = 600s; // the stop comes first
    PortRunner runner(o);
    Recorder seen;
    PortJob j = job(1, c->port(), {{"app.bin", 0x10000}});
    j.kind = GetParam().kind;
    j.autostart = GetParam().autostart;
    if (j.kind == JobKind::Erase) j.port = "/dev/quorben-no-such-port"; // an erase that fails
    ASSERT_TRUE(runner.start(std::move(j)));
    // Waits for the finished event and not for any_running, which stays true through the pause
    // when a restart is due.
    ASSERT_TRUE(drain_until(runner, seen, [&] { return !seen.ports[1].finished.empty(); }));
    const PortOutcome& out = seen.ports[1].finished[0];
    EXPECT_EQ(engine::state_outcome(out.state), engine::StateOutcome::Fail) << engine::state_name(out.state);
    EXPECT_EQ(out.restarts, GetParam().restarts);
    EXPECT_EQ(runner.running(1), GetParam().restarts);

    runner.stop(1);
    // Checked before any further drain: a job in its pause has already delivered its finished
    // event, so the port need not wait for another one.
    EXPECT_FALSE(runner.running(1)) << "a pending restart is cancelled by the stop itself";
    EXPECT_TRUE(runner.wait_idle(30s)) << "the pause ends with the stop";
    // Keeps draining for up to about 100 ms so that a restart or a second finished event that
    // slipped past the stop would be counted below.
    for (int i = 0; i < 5; ++i) {
        runner.wait_for_events(20ms);
        runner.drain(seen);
    }
    EXPECT_EQ(seen.ports[1].restarts, 0);
    EXPECT_EQ(seen.ports[1].finished.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Settings, FailedJobRestart,
                         ::testing::Values(RestartCase{"DownloadAutostart1", JobKind::Download, 1, true},
                                           RestartCase{"DownloadAutostart0", JobKind::Download, 0, false},
                                           RestartCase{"DownloadAutostart2", JobKind::Download, 2, false},
                                           RestartCase{"EraseAutostart1", JobKind::Erase, 1, false}),
                         [](const ::testing::TestParamInfo<RestartCase>& param) {
                             return std::string(param.param.what);
                         });

// A job that does not heed its stop (its preparation hangs, as a copy from a
// dead network share does) outlives the runner's grace: the process ends at
// once with the runner's message and status, rather than destroying its
// statics under the running worker.
TEST_F(Runner, AWorkerPastItsStopGraceEndsTheProcessWithItsMessage) {
    // This style runs the test binary anew for the child process instead of going on from a plain
    // fork, which matters in a program that has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child. Status 77 comes from the runner giving up, 3 from a start
    // that was refused and 0 from a runner that ended normally, so the expected status can't be
    // confused with the other two.
    EXPECT_EXIT(
        {
            test::SilentPort silent;
            RunnerOptions o = options();
            o.stop_grace = 200ms;
            o.stuck_exit_status = 77;
            {
                PortRunner runner(o);
                PortJob j = job(1, silent.name());
                j.prepare = [](PortJob&) -> std::optional<std::string> {
                    // Ignores the stop and sleeps well past the 200 ms grace, so the runner's
                    // destructor at the end of the inner block finds the worker still busy.
                    std::this_thread::sleep_for(60s);
                    return std::nullopt;
                };
                if (!runner.start(std::move(j))) std::_Exit(3);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(77), "port 1 \\(.*\\) did not stop within 200 ms; the program ends now");
}

} // namespace
} // namespace quorben::workspace
