#include "records/line_recorder.h"

#include "config/file_io.h"
#include "records/record_settings.h"

#include <algorithm>
#include <vector>

namespace quorben::records {

LineRecorder::LineRecorder(LineRecorderConfig config)
    : config_(std::move(config)), journal_(config_.journal), store_(config_.conninfo) {
    replayer_ = std::jthread([this](std::stop_token stop) { replay_loop(std::move(stop)); });
}

LineRecorder::~LineRecorder() {
    replayer_.request_stop();
    if (replayer_.joinable()) replayer_.join();
    {
        // A replay that has just failed is not tried again at once: closing waits for no second time-out.
        std::lock_guard guard(state_mutex_);
        if (waiting_ == 0 || Clock::now() < next_try_) return;
    }
    try {
        replay();
    } catch (...) {
        // The journal keeps what could not be stored; the next run replays it.
    }
}

std::size_t LineRecorder::replay_locked() {
    JournalContents waiting;
    try {
        waiting = journal_.read();
    } catch (const config::FileError& e) {
        std::lock_guard guard(state_mutex_);
        last_error_ = e.what();
        next_try_ = Clock::now() + config_.retry_period;
        return waiting_;
    }
    std::vector<std::string> acknowledged;
    std::string error;
    for (const LineRecord& r : waiting.records) {
        try {
            (void)store_.store(r); // stored now or before: either way acknowledged
            acknowledged.push_back(r.id);
        } catch (const StoreError& e) {
            error = e.what();
            break;
        }
    }
    std::size_t left = waiting.records.size() - acknowledged.size();
    try {
        if (!acknowledged.empty() || waiting.damaged > 0) journal_.acknowledge(acknowledged);
        left = journal_.read().records.size();
    } catch (const config::FileError& e) {
        // Acknowledged records left in the journal are acknowledged again at
        // the next replay, never stored twice.
        if (error.empty()) error = e.what();
    }
    std::lock_guard guard(state_mutex_);
    waiting_ = left;
    last_error_ = error;
    next_try_ = error.empty() ? Clock::time_point{} : Clock::now() + config_.retry_period;
    return left;
}

std::size_t LineRecorder::replay() {
    std::lock_guard guard(flush_mutex_);
    return replay_locked();
}

RecordFate LineRecorder::record(const LineRecord& record) {
    struct Counted {
        std::atomic<std::size_t>& n;
        ~Counted() { ++n; } // once the record has gone where it goes
    } counted{recorded_};
    bool journaled = true;
    try {
        journal_.append(record);
    } catch (const config::FileError& e) {
        journaled = false;
        std::lock_guard guard(state_mutex_);
        last_error_ = e.what();
    }
    std::lock_guard flush(flush_mutex_);
    if (!journaled) {
        // Straight to the database, out of the journal's order: better than no record.
        try {
            (void)store_.store(record);
            return RecordFate::Stored;
        } catch (const StoreError&) {
            return RecordFate::Lost;
        }
    }
    bool due = false;
    {
        std::lock_guard guard(state_mutex_);
        due = Clock::now() >= next_try_;
        ++waiting_;
    }
    if (due) replay_locked();
    try {
        const JournalContents left = journal_.read();
        const bool waits = std::any_of(left.records.begin(), left.records.end(),
                                       [&](const LineRecord& r) { return r.id == record.id; });
        return waits ? RecordFate::Journaled : RecordFate::Stored;
    } catch (const config::FileError&) {
        return RecordFate::Journaled;
    }
}

std::size_t LineRecorder::waiting() const {
    std::lock_guard guard(state_mutex_);
    return waiting_;
}

std::string LineRecorder::last_error() const {
    std::lock_guard guard(state_mutex_);
    return last_error_;
}

void LineRecorder::replay_loop(std::stop_token stop) {
    replay(); // what an earlier run left
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(state_mutex_);
            wake_.wait_for(lock, stop, config_.retry_period, [] { return false; }); // a period, or the stop
            if (stop.stop_requested()) return;
            if (waiting_ == 0 || Clock::now() < next_try_) continue;
        }
        replay();
    }
}

std::shared_ptr<LineRecorder> make_line_recorder(std::string_view chip) {
    const LineRecordSettings s = read_line_record_settings(chip);
    if (s.database.empty()) return nullptr;
    LineRecorderConfig c;
    c.conninfo = connection_string(s.database);
    c.station = s.station;
    c.tool_version = QUORBEN_RECORD_TOOL_VERSION;
    c.pass_while_journaled = s.pass_while_journaled;
    return std::make_shared<LineRecorder>(std::move(c));
}

} // namespace quorben::records
