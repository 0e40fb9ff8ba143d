// Post-download checks: the boot-log check after a reset into the firmware.
// (The MAC record is in mac_record.cpp.)
#include "engine/console.h"
#include "engine/downloader.h"
#include "link/boot_text.h"
#include "link/reset.h"

#include <fmt/format.h>

#include <thread>

namespace quorben::engine {

using zantool::Loader;
using namespace std::chrono_literals;

// Makes up to three attempts with uart_str_check and returns normally only when one of them heard
// log_check_str; otherwise it throws FatalError. A stop request prevents the next attempt and then
// takes the same path as a failed check, so a stopped check throws as well unless the text was
// already found.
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
        // Logged before the verdict, so the text heard by a failed attempt can be read in the job
        // log too.
        append_log(r.text);
        found = r.found;
    }
    if (!found) {
        append_log("...fw check fail ... \n");
        throw zantool::FatalError("FW check fail!!!");
    }
    append_log("...fw check pass ... \n");
}

// One attempt: open the port, reset the chip into its firmware, wait delay_s, send the command if
// there is one, and listen until the pattern is heard or timeout_s is over. A failure is reported
// as found == false, which lets check_log try again; the text of a standard exception goes to the
// log and not to the caller.
Downloader::UartCheck Downloader::uart_str_check(const std::string& port, std::string_view cmd,
                                                 std::string_view pattern, double timeout_s, double delay_s,
                                                 std::uint32_t baud) {
    UartCheck result;
    // Declared outside the try block so that the close at the end also runs after an exception,
    // and the next attempt can open the port by name again.
    std::unique_ptr<zantool::serial::Transport> t;
    try {
        t = zantool::serial::open_transport(port, baud);
        t->set_baud(baud);
        // Drops what arrived before the reset, so old output cannot satisfy the pattern.
        t->discard_input();
        zantool::play_reset(*t, zantool::reset_into_firmware(200ms));
        // A stop during the delay ends the attempt here with an empty result, before any command
        // is sent.
        if (delay_s > 0 && !wait_unless_stopped(std::chrono::duration<double>(delay_s))) return result;
        // Stays empty when there is no command, which the read callback takes as "only listen".
        // The callback holds it by reference, so it must live until read_boot_text returns.
        std::string line;
        if (!cmd.empty()) {
            line = std::string(cmd) + "\r\n";
            t->write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        }
        // The command goes out again before every read of the listening.
        zantool::BootTextRead read;
        read.limit = std::chrono::duration<double>(timeout_s);
        read.until = std::string(pattern);
        read.poll = 100ms;
        read.before_read = [&] {
            // Checked before the write, so no further command goes out once a stop is requested.
            if (stop_requested()) return false;
            if (!line.empty()) t->write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
            return true;
        };
        zantool::BootText heard = zantool::read_boot_text(*t, read);
        result.text = std::move(heard.text);
        result.found = heard.found;
    } catch (const std::exception& e) {
        // A port that cannot be opened or read fails this attempt.
        append_log(fmt::format("fw check port error: {}\n", e.what()));
    }
    if (t) t->close();
    return result;
}

} // namespace quorben::engine
