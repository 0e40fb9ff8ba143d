/*
 * Turns the events of a run into output in one of three forms: plain lines, a live block redrawn
 * on a terminal, or one JSON object per line. The views share a base that keeps the last known
 * MAC, state and progress of each port, found by port number. Events update that record; the plain
 * and JSON views print at once, while the terminal view marks itself dirty and redraws on refresh.
 * The closing summary is built from the RunResult and not from the kept records. The terminal view
 * also redirects the console writer for as long as it lives.
 */
#include "cli/progress_view.h"

#include "cli/output.h"
#include "config/my_logger.h"
#include "engine/err_define.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace quorben::cli {

namespace {

using engine::ChipIdentity;
using engine::DlState;
using workspace::PortOutcome;
using workspace::PortRef;

// Whole percent, rounded down and held to 0 to 100: 1 of 3 gives 33, and 50 of 40 gives 125, cut
// to 100. With no total known, only a finished job counts as 100, so a job that never reported a
// size does not end at 0.
int percent(std::uint64_t done, std::uint64_t total, DlState state) {
    if (total == 0) return state == engine::ZAN_DL_FINISH ? 100 : 0;
    const auto pct = static_cast<int>(done * 100 / total);
    return pct > 100 ? 100 : pct;
}

// A port name as text output shows it: control characters escaped (\xHH),
// so that a name cannot break a line or the summary table.
std::string shown(const std::string& port) {
    std::string out;
    for (const char c : port) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // escaped as control characters. As it is they pass through, while a tab becomes \x09.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            out += fmt::format("\\x{:02x}", u);
        else
            out.push_back(c);
    }
    return out;
}

// The numbered texts carry carriage returns meant for a box; one line here.
std::string one_line(const std::string& text) {
    // Each run of white space becomes one space, and none is left at either end: " a\r\n b " gives
    // "a b".
    std::string out;
    bool blank = false;
    for (const char c : text) {
        const bool ws = c == '\r' || c == '\n' || c == ' ' || c == '\t';
        if (ws) {
            // Only noted here and written before the next visible character. Leading space is
            // dropped because out is still empty, trailing space because no character follows.
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// A negative id means no value. Without a manufacturer the whole text is "-"; without only the
// device id that half reads 0000h. Ids 0xEF and 0x4016 give "EFh/4016h".
std::string flash_text(const ChipIdentity& id) {
    if (id.flash_manufacturer_id < 0) return "-";
    return fmt::format("{:02X}h/{:04X}h", id.flash_manufacturer_id, id.flash_device_id < 0 ? 0 : id.flash_device_id);
}

// The same figures the factory page shows, by port number (in the order of --port).
void print_line_summary(const workspace::LineFigures& line) {
    report_line("");
    report_line("LINE SUMMARY");
    for (const std::string& text : workspace::line_summary_lines(line)) report_line(text);
}

// Image bytes: what the images hold. Wire bytes: the data of the flash write
// blocks, deflated when the link compresses, so the two differ by the ratio.
void print_text_summary(const RunResult& result) {
    // The widths in the heading and in the rows below must be changed together. They are minimum
    // widths, so a longer port name pushes its row to the right and is not cut.
    std::size_t passed = 0;
    report_line("");
    report_line(fmt::format("{:<28} {:<22} {:<12} {:<11} {:>11} {:>10} {:>8}  {}", "PORT", "STATE", "MAC", "FLASH",
                            "IMAGE BYTES", "WIRE BYTES", "SECONDS", "MESSAGE"));
    for (const PortOutcome& p : result.ports) {
        passed += p.passed() ? 1 : 0;
        const std::string mac = job_mac(p.identity);
        report_line(fmt::format("{:<28} {:<22} {:<12} {:<11} {:>11} {:>10} {:>8.1f}  {}", shown(p.port),
                                engine::state_name(p.state), mac.empty() ? "-" : mac, flash_text(p.identity),
                                p.image_bytes, p.wire_bytes, p.seconds, p.message ? one_line(*p.message) : ""));
    }
    // Burnt fuses are for good: say what each port got, passed or not.
    for (const PortOutcome& p : result.ports) {
        // Ports without a provisioning report get no line here; a report with no fuses and no keys
        // still gets one, saying "nothing".
        if (!p.provision) continue;
        std::vector<std::string> parts;
        for (const auto& [name, value] : p.provision->fuses_burnt) parts.push_back(fmt::format("{}={}", name, value));
        for (const auto& k : p.provision->keys) parts.push_back(fmt::format("key {} ({})", k.block, k.purpose));
        // Said only for a port that passed with flash encryption on, where the PASS-like state
        // alone would hide that the write was not checked.
        const bool unverified = p.passed() && p.provision->flash_encryption && !p.provision->write_verified;
        report_line(fmt::format("{}: burnt {}{}", shown(p.port),
                                parts.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(parts, ", ")),
                                unverified ? "; the write was not verified" : ""));
    }
    report_line(fmt::format("{} of {} port(s) passed{}", passed, result.ports.size(),
                            result.interrupted ? " (stopped before the end)" : ""));
    print_line_summary(result.line);
}

// What a view keeps of each port between events.
struct PortLine {
    std::string port;
    DlState state = engine::ZAN_DL_IDLE;
    std::string mac;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // Starts at -1, which no real tenth equals, so the first progress event is printed even at 0%.
    int tenth = -1; // of the progress last printed
};

// Keeps one record per port. The list gets its size in the constructor and does not grow
// afterwards, so pointers from line() stay valid for the life of the view.
class LineView : public ProgressView {
public:
    explicit LineView(const std::vector<std::string>& ports) {
        lines_.resize(ports.size());
        for (std::size_t i = 0; i < ports.size(); ++i) lines_[i].port = ports[i];
    }

protected:
    // Port numbers start at 1 and the list at 0: number 1 is lines_[0]. With three ports, numbers
    // 0 and 4 give null, which callers must check.
    PortLine* line(const PortRef& ref) {
        if (ref.num < 1 || static_cast<std::size_t>(ref.num) > lines_.size()) return nullptr;
        return &lines_[static_cast<std::size_t>(ref.num) - 1];
    }
    // Stores the MAC for later lines. A state line shows it only if the identity event came before
    // the state event.
    void on_identity(const PortRef& ref, const ChipIdentity& id) override {
        if (PortLine* l = line(ref)) l->mac = job_mac(id);
    }
    std::vector<PortLine> lines_;
};

class PlainView final : public LineView {
public:
    using LineView::LineView;
    // The state is stored as well as printed, because on_progress uses it to decide whether to
    // print.
    void on_state(const PortRef& ref, DlState state) override {
        PortLine* l = line(ref);
        if (!l) return;
        l->state = state;
        report_line(fmt::format("{}: {}{}", shown(ref.port), engine::state_name(state),
                                l->mac.empty() ? "" : " MAC " + l->mac));
    }
    // Prints when the tenth changes, and only while the port is downloading. Going from 12% to 38%
    // prints "10%" and then "30%", with nothing for the tenth in between; a fall back to 0% is a
    // change too and is printed.
    void on_progress(const PortRef& ref, std::uint64_t done, std::uint64_t total) override {
        PortLine* l = line(ref);
        if (!l || l->state != engine::ZAN_DL_DOWNLOADING) return;
        const int tenth = percent(done, total, l->state) / 10;
        if (tenth == l->tenth) return;
        l->tenth = tenth;
        report_line(fmt::format("{}: {}%", shown(ref.port), tenth * 10));
    }
    // The reply is left unused: a view only shows the message and does not answer it.
    void on_message(const PortRef& ref, const engine::MessageRequest& request,
                    const std::shared_ptr<engine::MessageReply>&) override {
        report_line(fmt::format("{}: message: {}", shown(ref.port), one_line(request.text)));
    }
    void on_stop_requested(const std::string& why) override { report_line("stopping every port: " + why); }
    void summary(const RunResult& result) override { print_text_summary(result); }
};

// One live line per port at the bottom of the terminal; everything else
// printed meanwhile (messages, the engine's console lines, log lines) goes
// above it.
class TerminalView final : public LineView {
public:
    // The writer captures nothing, so it does not depend on this object. The first draw shows the
    // ports in their idle state before any event arrives.
    explicit TerminalView(const std::vector<std::string>& ports) : LineView(ports) {
        config::set_console_writer([](config::ConsoleStream, std::string_view text) { error_line(text); });
        draw();
    }
    // Also covers a run that ends by an exception without reaching summary(): the writer is
    // removed first, then the live block is closed.
    ~TerminalView() override {
        config::set_console_writer(nullptr);
        end_live_block();
    }
    void on_identity(const PortRef& ref, const ChipIdentity& id) override {
        LineView::on_identity(ref, id);
        dirty_ = true;
    }
    // Only records the change. Drawing is left to refresh(), so many events in one batch cost one
    // redraw.
    void on_state(const PortRef& ref, DlState state) override {
        if (PortLine* l = line(ref)) l->state = state;
        dirty_ = true;
    }
    void on_progress(const PortRef& ref, std::uint64_t done, std::uint64_t total) override {
        if (PortLine* l = line(ref)) {
            l->done = done;
            l->total = total;
        }
        dirty_ = true;
    }
    void on_message(const PortRef& ref, const engine::MessageRequest& request,
                    const std::shared_ptr<engine::MessageReply>&) override {
        report_line(fmt::format("{}: message: {}", shown(ref.port), one_line(request.text)));
    }
    // Takes the closing figures from the outcome, so the last bar does not depend on which
    // progress event came last.
    void on_finished(const PortOutcome& o) override {
        if (PortLine* l = line(PortRef{o.num, o.port})) {
            l->state = o.state;
            l->done = o.wire_bytes;
            l->total = o.total_len;
        }
        dirty_ = true;
    }
    void on_stop_requested(const std::string& why) override { report_line("stopping every port: " + why); }
    void refresh() override {
        // A terminal redraw per state change would flood a slow terminal.
        const auto now = std::chrono::steady_clock::now();
        // When it is too early to draw, dirty_ stays set and a later refresh() shows the change.
        // Nothing is lost as long as refresh() keeps being called; summary() draws in any case.
        if (dirty_ && now - drawn_at_ >= std::chrono::milliseconds(100)) draw();
    }
    void summary(const RunResult& result) override {
        // Draws without the 100 ms limit so that the final states are on screen, then closes the
        // block before the table is printed below it.
        draw();
        end_live_block();
        print_text_summary(result);
    }

private:
    void draw() {
        // Asked again at each draw, and not kept from the constructor.
        const std::size_t width = report_terminal_width();
        std::string block;
        for (const PortLine& l : lines_) {
            // The bar has 20 places of 5% each: 47% gives 9 marks. The cap in percent() keeps it
            // from growing past its brackets.
            const int pct = percent(l.done, l.total, l.state);
            std::string text = fmt::format("{:<24} [{:<20}] {:>3}% {:<20} {}", shown(l.port), std::string(pct / 5, '#'),
                                           pct, engine::state_name(l.state), l.mac);
            // A wrapped line would make the block taller than it counts.
            if (width > 1 && text.size() >= width) text.resize(width - 1);
            block += text + "\n";
        }
        // The whole block is handed over in one call, one line per port, and replaces the one
        // before.
        set_live_block(block);
        dirty_ = false;
        drawn_at_ = std::chrono::steady_clock::now();
    }

    bool dirty_ = false;
    std::chrono::steady_clock::time_point drawn_at_{};
};

// Negative stands for "not read" and becomes null; 0 is kept as a real value.
nlohmann::json id_or_null(int v) { return v < 0 ? nlohmann::json(nullptr) : nlohmann::json(v); }
nlohmann::json text_or_null(const std::string& s) { return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s); }

// What was burnt and recorded: names, values, purposes and key digests only.
nlohmann::json provision_json(const std::optional<engine::ProvisionReport>& p) {
    if (!p) return nullptr;
    // Made an array explicitly: a default json value is null, so a port with no fuses burnt would
    // otherwise give null and not [].
    nlohmann::json fuses = nlohmann::json::array();
    for (const auto& [name, value] : p->fuses_burnt) fuses.push_back({{"name", name}, {"value", value}});
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& k : p->keys)
        keys.push_back({{"block", k.block}, {"purpose", k.purpose}, {"sha256", k.sha256_hex}});
    return {{"flash_encryption", p->flash_encryption},
            {"secure_boot", p->secure_boot},
            {"secure_boot_version", p->secure_boot_version},
            {"fuses_burnt", fuses},
            {"keys", keys},
            {"records", p->record_files},
            {"records_superseded", p->records_superseded},
            {"write_verified", p->write_verified},
            {"steps_done", p->steps_done}};
}

// Serves any optional number, not only seconds: the yield percentage goes through it too and is
// null when there is none.
nlohmann::json seconds_or_null(const std::optional<double>& s) {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// The line summary as one object; ports by number, in the order of --port.
nlohmann::json line_summary_json(const workspace::LineFigures& line) {
    nlohmann::json ports = nlohmann::json::array();
    for (const workspace::PortFigures& p : line.ports)
        ports.push_back({{"port_number", p.num},
                         {"pass", p.counts.pass},
                         {"fail", p.counts.fail},
                         {"last_cycle_seconds", seconds_or_null(p.last_cycle_s)},
                         {"mean_cycle_seconds", seconds_or_null(p.mean_cycle_s)},
                         {"fixture_suspect", p.fixture_suspect},
                         {"suspect_macs", p.suspect_macs}});
    return {{"event", "line_summary"},
            {"pass", line.pass},
            {"fail", line.fail},
            {"yield_percent", seconds_or_null(line.yield_percent)},
            {"chips_per_hour", line.chips_per_hour},
            {"rate_window_seconds", line.rate_window.count()},
            {"ports", ports}};
}

// Each line is a complete object whose "event" field tells its kind. Progress is not reported.
// Port names go out unescaped by shown(), since dump() escapes control characters itself.
class JsonView final : public LineView {
public:
    using LineView::LineView;
    void on_state(const PortRef& ref, DlState state) override {
        // May be null for a number out of range; the event is still written, with a null MAC.
        const PortLine* l = line(ref);
        report_line(nlohmann::json{{"event", "state"},
                                   {"port", ref.port},
                                   {"state", engine::state_name(state)},
                                   {"code", static_cast<int>(state)},
                                   {"mac", text_or_null(l ? l->mac : std::string())}}
                        .dump());
    }
    void on_message(const PortRef& ref, const engine::MessageRequest& request,
                    const std::shared_ptr<engine::MessageReply>&) override {
        // The number is taken from the text as it came, before one_line() changes its white space.
        const auto number = engine::message_number(request.text);
        report_line(nlohmann::json{{"event", "message"},
                                   {"port", ref.port},
                                   {"text", one_line(request.text)},
                                   {"number", number ? nlohmann::json(*number) : nlohmann::json(nullptr)}}
                        .dump());
    }
    void on_stop_requested(const std::string& why) override {
        report_line(nlohmann::json{{"event", "stop"}, {"reason", why}}.dump());
    }
    void summary(const RunResult& result) override {
        // One line for the whole run comes first, then one "summary" line per port, in the order
        // of result.ports.
        report_line(line_summary_json(result.line).dump());
        for (const PortOutcome& p : result.ports) {
            // Both stay null when the port left no message; a message without a number fills only
            // the first.
            nlohmann::json message = nullptr;
            nlohmann::json number = nullptr;
            if (p.message) {
                message = one_line(*p.message);
                if (const auto n = engine::message_number(*p.message)) number = *n;
            }
            // The keys are what scripts read, so renaming one breaks them. wire_bytes and
            // bytes_written carry the same value.
            report_line(nlohmann::json{{"event", "summary"},
                                       {"port", p.port},
                                       {"state", engine::state_name(p.state)},
                                       {"code", static_cast<int>(p.state)},
                                       {"passed", p.passed()},
                                       {"message", message},
                                       {"message_number", number},
                                       {"mac", text_or_null(job_mac(p.identity))},
                                       {"flash_manufacturer_id", id_or_null(p.identity.flash_manufacturer_id)},
                                       {"flash_device_id", id_or_null(p.identity.flash_device_id)},
                                       {"image_bytes", p.image_bytes},
                                       {"wire_bytes", p.wire_bytes},
                                       {"bytes_written", p.wire_bytes},
                                       {"seconds", p.seconds},
                                       {"provisioned", provision_json(p.provision)}}
                            .dump());
        }
    }
};

} // namespace

std::string job_mac(const ChipIdentity& id) { return id.ZAN_MAC; }

// The JSON kind is tested first, so it gives JSON on a terminal too. The position of a name in
// ports must match its port number less one, because line() finds the records that way.
std::unique_ptr<ProgressView> make_progress_view(ViewKind kind, const std::vector<std::string>& ports) {
    if (kind == ViewKind::Json) return std::make_unique<JsonView>(ports);
    if (report_is_terminal()) return std::make_unique<TerminalView>(ports);
    return std::make_unique<PlainView>(ports);
}

} // namespace quorben::cli
