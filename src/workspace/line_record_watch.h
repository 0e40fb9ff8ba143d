// What the factory page's line summary shows of the line records, beside
// the station's own figures: the whole line's figures from the line
// database, and the records of this station that wait in its journal. The
// database is asked on the watch's own thread, every `period` and soon after
// each job this station records, never on the window's: a slow or absent
// server never stalls the page.
#pragma once

#include "records/line_recorder.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorben::workspace {

class LineRecordWatch {
public:
    LineRecordWatch(std::shared_ptr<records::LineRecorder> recorder, std::string conninfo,
                    std::chrono::milliseconds period = std::chrono::seconds(30));
    ~LineRecordWatch();
    LineRecordWatch(const LineRecordWatch&) = delete;
    LineRecordWatch& operator=(const LineRecordWatch&) = delete;

    // "whole line: PASS 1200  FAIL 30  yield 97.6%, 410 chips in the last hour, 3 stations";
    // "whole line: asking the line database ..." before the first answer,
    // "whole line: the line database does not answer" after a failed one.
    [[nodiscard]] std::string line_text() const;
    // "5 records wait in the journal for the line database"; empty when none waits.
    [[nodiscard]] std::string waiting_text() const;

private:
    void run(std::stop_token stop);

    std::shared_ptr<records::LineRecorder> recorder_;
    records::PgStore store_; // the watch thread's own connection
    std::chrono::milliseconds period_;
    mutable std::mutex mutex_;
    std::string line_text_;
    std::jthread thread_;
};

// The texts, for the watch and its tests.
std::string line_totals_text(const records::LineTotals& totals);
std::string waiting_records_text(std::size_t waiting);

} // namespace quorben::workspace
