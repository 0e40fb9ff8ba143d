// Where a finished job's line record goes: first into the station's journal
// (on the disk before the job's outcome is published), then into the line
// database, which acknowledges it and so takes it out of the journal. While
// the database is away the journal keeps the records, in order; they are
// replayed at the next record, every few seconds by the recorder's own
// thread, and when the next run of the tool starts.
#pragma once

#include "records/journal.h"
#include "records/line_record.h"
#include "records/pg_store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorben::records {

enum class RecordFate {
    Stored,    // in the line database
    Journaled, // waiting in the journal for the database
    Lost,      // neither the journal nor the database took it (the journal cannot be written)
};

// What the per-port runner calls, on the job's worker, once per download job.
class JobRecorder {
public:
    virtual ~JobRecorder() = default;
    virtual RecordFate record(const LineRecord& record) = 0;
    // The station's name and the tool's version, for the records it is given.
    [[nodiscard]] virtual std::string station() const = 0;
    [[nodiscard]] virtual std::string tool_version() const = 0;
    // A chip passes while its record waits in the journal.
    [[nodiscard]] virtual bool pass_while_journaled() const = 0;
};

struct LineRecorderConfig {
    std::string conninfo; // as connection_string() returns it
    std::string station;
    std::string tool_version;
    bool pass_while_journaled = true;
    std::filesystem::path journal = std::string(kJournalPath);
    // After a failed replay, the next try waits this long (a record is journaled at once meanwhile).
    std::chrono::milliseconds retry_period = std::chrono::seconds(2);
};

class LineRecorder final : public JobRecorder {
public:
    // Starts the replay thread: a journal left by an earlier run is replayed at once.
    explicit LineRecorder(LineRecorderConfig config);
    // Stops the replay thread after one last replay.
    ~LineRecorder() override;
    LineRecorder(const LineRecorder&) = delete;
    LineRecorder& operator=(const LineRecorder&) = delete;

    RecordFate record(const LineRecord& record) override;
    [[nodiscard]] std::string station() const override { return config_.station; }
    [[nodiscard]] std::string tool_version() const override { return config_.tool_version; }
    [[nodiscard]] bool pass_while_journaled() const override { return config_.pass_while_journaled; }

    // Replays the journal now, whatever the retry period; the records still waiting.
    std::size_t replay();
    // Records waiting in the journal, as the last step saw it.
    [[nodiscard]] std::size_t waiting() const;
    // Records given to record() so far: a watcher asks the database again when it grows.
    [[nodiscard]] std::size_t recorded() const { return recorded_.load(); }
    // Why the last replay stopped; empty after one that emptied the journal.
    [[nodiscard]] std::string last_error() const;
    [[nodiscard]] const std::filesystem::path& journal_path() const { return journal_.path(); }
    [[nodiscard]] const std::string& conninfo() const { return config_.conninfo; }

private:
    using Clock = std::chrono::steady_clock;
    std::size_t replay_locked(); // flush_mutex_ held
    void replay_loop(std::stop_token stop);

    LineRecorderConfig config_;
    Journal journal_;
    std::mutex flush_mutex_; // one replay at a time in this process; guards store_
    PgStore store_;
    mutable std::mutex state_mutex_;
    std::condition_variable_any wake_;
    std::size_t waiting_ = 0;
    std::atomic<std::size_t> recorded_{0};
    std::string last_error_;
    Clock::time_point next_try_{};
    std::jthread replayer_;
};

// The recorder the settings of `chip` ask for, its records marked with this
// build's version ("V3.9.10"); null when no line database is set. Throws
// std::invalid_argument for a setting that cannot be used (a password in it).
std::shared_ptr<LineRecorder> make_line_recorder(std::string_view chip);

} // namespace quorben::records
