// Post-download checks: the boot-log check after a reset into the firmware.
// (The MAC record is in mac_record.cpp.)
#include "engine/console.h"
#include "engine/downloader.h"

#include <fmt/format.h>

#include <thread>

namespace quorben::engine {

using zantool::Loader;
using namespace std::chrono_literals;

void Downloader::check_log(Loader& loader) {
    const auto& s = settings_;
    console_line("start firmware check");
    console_line(fmt::format("firmware check baudrate is {}", s.log_check_baud));
    append_log("start firmware check\n");
    append_log(fmt::format("firmware check baudrate is {}", s.log_check_baud));
    append_log(fmt::format("firmware target:{}\n", s.log_check_str));

    // Each attempt opens the port by name, so the loader lets go of it; the
    // check leaves the port closed.
    const std::string port = loader.port().name();
    if (loader.port_open()) loader.close_port();

    bool found = false;
    for (int attempt = 0; attempt < 3 && !found && !stop_requested(); ++attempt) {
        append_log("********************************fw check***************************** \n");
        UartCheck r;
        if (!s.log_check_enable_cmd) {
            console_line("fw check with no cmd");
            append_log("fw check with no cmd ... \n");
            r = uart_str_check(port, "", s.log_check_str, static_cast<double>(s.log_check_timeout),
                               static_cast<double>(s.log_check_delaytime),
                               static_cast<std::uint32_t>(s.log_check_baud));
        } else {
            append_log("fw check with cmd ... \n");
            r = uart_str_check(port, s.log_check_cmd_str, s.log_check_str, static_cast<double>(s.log_check_timeout),
                               static_cast<double>(s.log_check_delaytime),
                               static_cast<std::uint32_t>(s.log_check_baud));
        }
        append_log(r.text);
        found = r.found;
    }
    if (!found) {
        append_log("...fw check fail ... \n");
        throw zantool::FatalError("FW check fail!!!");
    }
    append_log("...fw check pass ... \n");
}

Downloader::UartCheck Downloader::uart_str_check(const std::string& port, std::string_view cmd,
                                                 std::string_view pattern, double timeout_s, double delay_s,
                                                 std::uint32_t baud) {
    UartCheck result;
    std::unique_ptr<zantool::serial::Transport> t;
    try {
        t = zantool::serial::open_transport(port, baud);
        t->set_baud(baud);
        t->discard_input();
        // Reset into the firmware: EN low with IO0 high, then release both.
        t->set_dtr(false);
        t->set_rts(true);
        std::this_thread::sleep_for(200ms);
        t->set_dtr(false);
        t->set_rts(false);
        if (delay_s > 0 && !wait_unless_stopped(std::chrono::duration<double>(delay_s))) return result;
        std::string line;
        if (!cmd.empty()) {
            line = std::string(cmd) + "\r\n";
            t->write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        }
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> buf(10240);
        while (!stop_requested()) {
            if (!line.empty()) t->write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
            auto r = t->read_some(buf, std::chrono::milliseconds(100));
            result.text += decode_utf8_lossy(std::span(buf.data(), r.count));
            if (result.text.find(pattern) != std::string::npos) {
                result.found = true;
                break;
            }
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >= timeout_s) break;
        }
    } catch (const std::exception& e) {
        // A port that cannot be opened or read fails this attempt.
        append_log(fmt::format("fw check port error: {}\n", e.what()));
    }
    if (t) t->close();
    return result;
}

} // namespace quorben::engine
