/*
 * A background thread asks the line database for its totals, turns them into one sentence and
 * stores that under a mutex. Readers of line_text copy the last finished sentence, so they do not
 * wait while a question is under way. The count of waiting records bypasses the thread and is read
 * from the recorder at the call.
 */
#include "workspace/line_record_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

namespace quorben::workspace {

std::string line_totals_text(const records::LineTotals& t) {
    // Without a finished job the yield shows "-", which also avoids dividing by zero; 1200 passes
    // and 30 failures give 120000 / 1230, shown as 97.6%.
    const long long jobs = t.pass + t.fail;
    const std::string yield =
        jobs == 0 ? "-" : fmt::format("{:.1f}%", 100.0 * static_cast<double>(t.pass) / static_cast<double>(jobs));
    return fmt::format("whole line: PASS {}  FAIL {}  yield {}, {} chips in the last hour, {} station{}", t.pass,
                       t.fail, yield, t.passed_last_hour, t.stations, t.stations == 1 ? "" : "s");
}

std::string waiting_records_text(std::size_t waiting) {
    if (waiting == 0) return {};
    return fmt::format("{} record{} wait{} in the journal for the line database", waiting, waiting == 1 ? "" : "s",
                       waiting == 1 ? "s" : "");
}

LineRecordWatch::LineRecordWatch(std::shared_ptr<records::LineRecorder> recorder, std::string conninfo,
                                 std::chrono::milliseconds period)
    : recorder_(std::move(recorder)),
      store_(std::move(conninfo)),
      period_(period),
      line_text_("whole line: asking the line database ...") {
    // Started in the body, once every member run() uses has been built.
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

LineRecordWatch::~LineRecordWatch() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

std::string LineRecordWatch::line_text() const {
    std::lock_guard guard(mutex_);
    return line_text_;
}

std::string LineRecordWatch::waiting_text() const {
    return recorder_ ? waiting_records_text(recorder_->waiting()) : std::string();
}

void LineRecordWatch::run(std::stop_token stop) {
    // How often the station's own record count is looked at between two questions.
    constexpr auto kLook = std::chrono::seconds(1);
    std::mutex sleep_mutex;
    std::condition_variable_any sleep;
    while (!stop.stop_requested()) {
        // Read before the question, so that a job recorded while the database answers still
        // differs from `seen` and brings on the next question at once.
        const std::size_t seen = recorder_ ? recorder_->recorded() : 0;
        std::string text;
        try {
            text = line_totals_text(store_.line_totals());
        } catch (const records::StoreError&) {
            text = "whole line: the line database does not answer";
        }
        {
            std::lock_guard guard(mutex_);
            line_text_ = std::move(text);
        }
        const auto next = std::chrono::steady_clock::now() + period_;
        std::unique_lock lock(sleep_mutex);
        // The predicate is never true, so each wait ends by timeout or by the stop token, and the
        // loop then looks at the deadline and the record count again.
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < next &&
               !(recorder_ && recorder_->recorded() != seen))
            sleep.wait_for(lock, stop, std::min<std::chrono::milliseconds>(kLook, period_), [] { return false; });
    }
}

} // namespace quorben::workspace
