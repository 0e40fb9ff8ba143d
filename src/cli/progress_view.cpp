#include "cli/progress_view.h"

#include "cli/output.h"
#include "engine/err_define.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorben::cli {

namespace {

using engine::ChipIdentity;
using engine::DlState;

int percent(const PortOutcome& p) {
    if (p.total_len == 0) return p.state == engine::ZAN_DL_FINISH ? 100 : 0;
    const auto pct = static_cast<int>(p.bytes_written * 100 / p.total_len);
    return pct > 100 ? 100 : pct;
}

// The numbered texts carry carriage returns meant for a box; one line here.
std::string one_line(std::string text) {
    std::string out;
    bool blank = false;
    for (const char c : text) {
        const bool ws = c == '\r' || c == '\n' || c == ' ' || c == '\t';
        if (ws) {
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

std::string flash_text(const ChipIdentity& id) {
    if (id.flash_manufacturer_id < 0) return "-";
    return fmt::format("{:02X}h/{:04X}h", id.flash_manufacturer_id, id.flash_device_id < 0 ? 0 : id.flash_device_id);
}

void print_text_summary(const RunResult& result) {
    std::size_t passed = 0;
    report_line("");
    report_line(fmt::format("{:<28} {:<22} {:<12} {:<11} {:>10} {:>8}  {}", "PORT", "STATE", "MAC", "FLASH", "BYTES",
                            "SECONDS", "MESSAGE"));
    for (const PortOutcome& p : result.ports) {
        passed += p.passed() ? 1 : 0;
        const std::string mac = job_mac(p.identity);
        report_line(fmt::format("{:<28} {:<22} {:<12} {:<11} {:>10} {:>8.1f}  {}", p.port, engine::state_name(p.state),
                                mac.empty() ? "-" : mac, flash_text(p.identity), p.bytes_written, p.seconds,
                                p.message ? one_line(*p.message) : ""));
    }
    report_line(fmt::format("{} of {} port(s) passed{}", passed, result.ports.size(),
                            result.interrupted ? " (stopped before the end)" : ""));
}

class PlainView : public ProgressView {
public:
    explicit PlainView(std::size_t ports) : tenths_(ports, -1) {}
    void on_state(std::size_t, const std::string& port, DlState state, const ChipIdentity& id) override {
        const std::string mac = job_mac(id);
        report_line(fmt::format("{}: {}{}", port, engine::state_name(state), mac.empty() ? "" : " MAC " + mac));
    }
    void on_tick(const std::vector<PortOutcome>& live) override {
        for (std::size_t i = 0; i < live.size() && i < tenths_.size(); ++i) {
            if (live[i].state != engine::ZAN_DL_DOWNLOADING) continue;
            const int t = percent(live[i]) / 10;
            if (t != tenths_[i]) {
                tenths_[i] = t;
                report_line(fmt::format("{}: {}%", live[i].port, t * 10));
            }
        }
    }
    void on_message(const std::string& port, const std::string& text) override {
        report_line(fmt::format("{}: message: {}", port, one_line(text)));
    }
    void on_stop_requested(const std::string& why) override { report_line("stopping every port: " + why); }
    void summary(const RunResult& result) override { print_text_summary(result); }

private:
    std::vector<int> tenths_;
};

// One line per port, redrawn in place.
class TerminalView : public ProgressView {
public:
    explicit TerminalView(std::size_t ports) : lines_(ports) {}
    void on_state(std::size_t index, const std::string& port, DlState state, const ChipIdentity&) override {
        if (index < lines_.size() && lines_[index].port.empty()) {
            lines_[index].port = port;
        }
        if (index < lines_.size()) lines_[index].state = state;
        redraw();
    }
    void on_tick(const std::vector<PortOutcome>& live) override {
        for (std::size_t i = 0; i < live.size() && i < lines_.size(); ++i) lines_[i] = live[i];
        redraw();
    }
    void on_message(const std::string& port, const std::string& text) override {
        notes_.push_back(port + ": " + one_line(text));
    }
    void on_stop_requested(const std::string& why) override { notes_.push_back("stopping every port: " + why); }
    void summary(const RunResult& result) override {
        lines_ = result.ports;
        redraw();
        for (const std::string& n : notes_) report_line(n);
        print_text_summary(result);
    }

private:
    void redraw() {
        std::string out;
        if (drawn_ > 0) out += fmt::format("\x1b[{}A", drawn_);
        for (const PortOutcome& p : lines_) {
            const int pct = percent(p);
            const int bar = pct / 5;
            const std::string mac = job_mac(p.identity);
            out += fmt::format("\r\x1b[2K{:<24} [{:<20}] {:>3}% {:<20} {}\n", p.port, std::string(bar, '#'), pct,
                               engine::state_name(p.state), mac);
        }
        drawn_ = lines_.size();
        report_raw(out);
    }

    std::vector<PortOutcome> lines_;
    std::vector<std::string> notes_;
    std::size_t drawn_ = 0;
};

nlohmann::json id_or_null(int v) { return v < 0 ? nlohmann::json(nullptr) : nlohmann::json(v); }
nlohmann::json text_or_null(const std::string& s) { return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s); }

class JsonView : public ProgressView {
public:
    void on_state(std::size_t, const std::string& port, DlState state, const ChipIdentity& id) override {
        report_line(nlohmann::json{{"event", "state"},
                                   {"port", port},
                                   {"state", engine::state_name(state)},
                                   {"code", static_cast<int>(state)},
                                   {"mac", text_or_null(job_mac(id))}}
                        .dump());
    }
    void on_tick(const std::vector<PortOutcome>&) override {}
    void on_message(const std::string& port, const std::string& text) override {
        const auto number = engine::message_number(text);
        report_line(nlohmann::json{{"event", "message"},
                                   {"port", port},
                                   {"text", one_line(text)},
                                   {"number", number ? nlohmann::json(*number) : nlohmann::json(nullptr)}}
                        .dump());
    }
    void on_stop_requested(const std::string& why) override {
        report_line(nlohmann::json{{"event", "stop"}, {"reason", why}}.dump());
    }
    void summary(const RunResult& result) override {
        for (const PortOutcome& p : result.ports) {
            nlohmann::json message = nullptr;
            nlohmann::json number = nullptr;
            if (p.message) {
                message = one_line(*p.message);
                if (const auto n = engine::message_number(*p.message)) number = *n;
            }
            report_line(nlohmann::json{
                {"event", "summary"},
                {"port", p.port},
                {"state", engine::state_name(p.state)},
                {"code", static_cast<int>(p.state)},
                {"passed", p.passed()},
                {"message", message},
                {"message_number", number},
                {"mac", text_or_null(job_mac(p.identity))},
                {"flash_manufacturer_id", id_or_null(p.identity.flash_manufacturer_id)},
                {"flash_device_id", id_or_null(p.identity.flash_device_id)},
                {"bytes_written", p.bytes_written},
                {"seconds",
                 p.seconds}}.dump());
        }
    }
};

} // namespace

std::string job_mac(const ChipIdentity& id) { return id.ZAN_MAC; }

std::unique_ptr<ProgressView> make_progress_view(ViewKind kind, std::size_t ports) {
    if (kind == ViewKind::Json) return std::make_unique<JsonView>();
    if (report_is_terminal()) return std::make_unique<TerminalView>(ports);
    return std::make_unique<PlainView>(ports);
}

} // namespace quorben::cli
