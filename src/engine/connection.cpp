// Connection steps: open the port, probe the boot text, enter the boot loader,
// start the stub and raise the baud (the link library's step), close.
#include "engine/console.h"
#include "engine/downloader.h"
#include "link/boot_text.h"
#include "link/connect.h"
#include "link/reset.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace quorben::engine {

using zantool::Loader;
using namespace std::chrono_literals;

namespace {

std::string local_time(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Lost answers to the security query that a connection survives.
constexpr int kSecurityQueryTries = 3;

// A chip that answered its sync and then lost answers: the line, not the
// strapping, is the matter.
class AnswerLostError : public zantool::FatalError {
public:
    using zantool::FatalError::FatalError;
};

} // namespace

std::unique_ptr<Loader> Downloader::com_connect(const std::string& port, std::uint32_t baud) {
    job_.start_time = std::chrono::steady_clock::now();
    append_log("*************************** START ****************************\r\n");
    append_log(fmt::format("Chip: {}\n", chip));
    append_log(fmt::format("Download mode: {}\n", download_mode));
    append_log("Start time: " + local_time("%Y%m%d-%H:%M") + "\n");
    append_log(fmt::format("Connect baud: {}\n", baud));
    append_log("Com:" + port + "\n");
    try {
        auto loader = rom(port, baud);
        if (!loader) throw zantool::FatalError("no loader class for " + chip);
        // A stop ends a wait for the chip at once, not after its time-out.
        loader->set_stop_flag(&stopFlg_);
        set_state(ZAN_DL_SYNC);
        return loader;
    } catch (const std::exception& e) {
        QB_LOG_ERROR(logger, "open {}: {}", port, e.what());
        append_log("serial port open error\n");
        set_state(ZAN_DL_CONNECT_ERROR);
        job_.last_open_error = e.what();
        if (auto* pe = dynamic_cast<const zantool::serial::PortError*>(&e))
            job_.last_open_kind = pe->kind();
        else
            job_.last_open_kind = zantool::serial::PortErrorKind::Io;
        return nullptr;
    }
}

std::unique_ptr<Loader> Downloader::zan_com_detect_blocking(const std::string& port, std::uint32_t baud) {
    auto loader = com_connect(port, baud);
    if (!loader)
        throw zantool::serial::PortError(job_.last_open_kind, port,
                                         "could not open port " + port + ": " + job_.last_open_error);
    return loader;
}

std::optional<int> Downloader::download_mode_check(Loader& loader, std::string_view /*mode*/) {
    auto& p = loader.port();
    p.discard_input();
    loader.set_read_timeout(1s);
    p.set_baud(loader.chip().boot_text_baud);
    // A stop cuts the reset's holds and the listening short.
    zantool::play_reset(p, zantool::reset_into_download(200ms, 200ms), &stopFlg_);
    // Up to 1000 bytes; the read ends 1 s after it began, so a chip that
    // keeps talking cannot hold the probe.
    zantool::BootTextRead read;
    read.limit = 1s;
    read.max_bytes = 1000;
    read.before_read = [this] { return !stop_requested(); };
    const std::string text = zantool::read_boot_text(p, read).text;
    if (stop_requested()) throw zantool::StoppedError("stopped during the download-mode probe");
    p.set_baud(115200);
    if (zantool::says_download_disabled(text)) {
        console_line("download mode disabled");
        return 1;
    }
    if (!zantool::says_waiting_for_download(text)) {
        console_line("not found waiting for download");
        return 2;
    }
    return std::nullopt;
}

void Downloader::zan_sync_blocking(Loader& loader, std::string_view mode) {
    // The first generation's ROM has no download-mode greeting to probe.
    if (!loader.chip().first_generation()) {
        std::optional<int> probe;
        try {
            probe = download_mode_check(loader, mode);
        } catch (const zantool::StoppedError&) {
            loader.close_port();
            throw Stop(chip, "download_mode_check");
        } catch (const zantool::serial::PortError& e) {
            // A lost port is what failed; the job reports it as such.
            QB_LOG_ERROR(logger, "download mode probe: {}", e.what());
            throw;
        } catch (const std::exception& e) {
            QB_LOG_ERROR(logger, "download mode probe failed: {}", e.what());
            throw zantool::FatalError(std::string("download mode probe failed: ") + e.what());
        }
        if (probe == 1) throw ChipDisdownloadError(chip, "download_mode_check");
        if (probe == 2 && config_voltage() != "OFF") throw ChipReDownloadModeError(chip, "download_mode_check");
    }
    try {
        device_sync(loader, mode);
    } catch (const AnswerLostError& e) {
        // Neither the strapping (a sync failure's advice) nor the baud rate
        // (115200 already): the summary's detail names the lost answer.
        console_line(e.what());
        append_log(fmt::format("{}\n", e.what()));
        throw;
    } catch (const zantool::DownloadModesDisabledError& e) {
        // The first generation has no probe: its disabled chip shows here.
        console_line(e.what());
        append_log(fmt::format("{}\n", e.what()));
        throw ChipDisdownloadError(chip, "device_connect", {std::current_exception()});
    } catch (const std::exception& e) {
        QB_LOG_ERROR(logger, "Chip sync error");
        append_log(fmt::format("Chip sync error: {}\n", e.what()));
        throw ChipSyncError(chip, "zan_sync_blocking", {std::current_exception()});
    }
    if (stop_requested()) {
        loader.close_port();
        throw Stop(chip, "zan_sync_blocking");
    }
}

int Downloader::device_connect(Loader& loader, std::string_view mode) {
    append_log("connecting...\n");
    const auto strategies = loader._construct_reset_strategy_sequence(mode);
    if (strategies.empty()) throw zantool::FatalError("no reset strategy for mode " + std::string(mode));
    // No attempt limit: the loop runs until the chip answers, the operator
    // stops or the connect deadline (when one is set) passes; each attempt is
    // bounded by the link library's time-outs.
    const auto started = std::chrono::steady_clock::now();
    std::string shown; // the last reason shown at the default level
    for (std::size_t i = 0; !stop_requested(); ++i) {
        const auto& strategy = strategies[i % strategies.size()];
        auto failure = loader._connect_attempt(strategy, mode);
        if (!failure) {
            // The chip answered: a lost answer to the security query after it
            // is a noisy line, asked again, never a sync failure.
            for (int tries = 1;; ++tries) {
                try {
                    loader._post_connect();
                    return 1;
                } catch (const zantool::StoppedError&) {
                    throw;
                } catch (const zantool::TimeoutError& e) {
                    if (stop_requested()) return 0;
                    if (tries == kSecurityQueryTries)
                        throw AnswerLostError(
                            fmt::format("the chip's answer to GetSecurityInfo was lost {} times: {}", tries, e.what()));
                    append_log(fmt::format("GetSecurityInfo answer lost, asking again: {}\n", e.what()));
                }
            }
        }
        QB_LOG_DEBUG(logger, "connect attempt {} ({}): {}", i + 1, strategy.describe(), *failure);
        if (stop_requested()) return 0;
        // A chip that answers but is the wrong model says so at once, and again
        // only when the reason changes; silence stays at debug level.
        if (loader.detected_magic() != 0 && *failure != shown) {
            shown = *failure;
            job_.connect_refusal = shown;
            console_line(*failure);
            append_log(*failure + "\n");
        }
        if (connect_deadline_ && std::chrono::steady_clock::now() - started >= *connect_deadline_)
            throw zantool::TimeoutError(fmt::format("No chip connected on {} within {:g} s; last attempt: {}",
                                                    loader.port().name(), connect_deadline_->count(), *failure));
    }
    // Stopped before any attempt succeeded: nothing to finish on the loader.
    return 0;
}

std::unique_ptr<Loader> Downloader::zan_stub_and_set_baud(std::unique_ptr<Loader> loader, MyParam& param,
                                                          std::uint32_t baud) {
    try {
        if (!param.no_stub) {
            loader = zantool::start_stub_and_raise_baud(std::move(loader), baud,
                                                        [](const std::string& warning) { console_line(warning); });
        } else {
            zan_flash_spi_param_set(*loader);
            set_higher_baud(*loader, baud);
        }
    } catch (const std::exception& e) {
        console_line(e.what());
        throw ChipStubError(chip, "zan_stub_and_set_baud", {std::current_exception()});
    }
    return loader;
}

void Downloader::write_reg_chg_baud(Loader& loader, std::uint32_t addr, std::uint32_t value, std::uint32_t mask,
                                    std::uint32_t delay_us, std::uint32_t rd_baud) {
    console_line(fmt::format("rd_baud:{}", rd_baud));
    append_log(fmt::format("set rd_baud:{}\n", rd_baud));
    if (loader.write_reg_at_new_baud(addr, value, mask, delay_us, rd_baud) == Loader::BaudSwitch::ReadBack)
        append_log("baud switch answer lost; register read back at the new rate\n");
}

void Downloader::disconnect(Loader* loader) {
    if (loader && loader->port_open()) {
        loader->close_port();
        append_log("com closed\n");
    } else {
        append_log("already closed\n");
    }
    const auto used =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - job_.start_time);
    append_log(fmt::format("Total use time: {} s\r\n", used.count()));
    append_log(state_passed(state()) ? "Download result: PASS\r\n" : "Download result: FAIL\r\n");
    append_log("*************************** END ****************************\r\n");
    append_log("\r\n");
}

} // namespace quorben::engine
