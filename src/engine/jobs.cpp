// The download and erase jobs: the sequences of steps and their one place of
// failure handling.
#include "engine/console.h"
#include "engine/deflate_prefetch.h"
#include "engine/downloader.h"
#include "engine/efuse_access.h"
#include "engine/mac_record.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>

namespace quorben::engine {

using zantool::Loader;
using namespace std::chrono_literals;

void Downloader::begin_job(const DownloadList& list, bool not_chg_bin) {
    // The last job's port is closed before the new job opens one.
    if (job_.loader && job_.loader->port_open()) job_.loader->close_port();
    job_ = JobState{};
    job_.list = list;
    job_.not_chg_bin = not_chg_bin;
}

std::optional<FailureReport> Downloader::last_failure() const {
    std::lock_guard lock(failure_mutex_);
    return last_failure_;
}

void Downloader::set_last_failure(std::optional<FailureReport> failure) {
    std::lock_guard lock(failure_mutex_);
    last_failure_ = std::move(failure);
}

void Downloader::handle_job_failure(std::exception_ptr error, JobKind job, bool factory, const std::string& port) {
    const FailureOutcome out = classify_failure(error, job, factory);
    if (out.log_error) {
        // The message keeps its fixed format; what lies beneath it follows.
        QB_LOG_ERROR(logger, "{}", out.message);
        append_log(out.message + "\n");
        for (const auto& line : out.report.detail_lines()) {
            QB_LOG_ERROR(logger, "{}", line);
            append_log(line + "\n");
        }
        set_last_failure(out.report);
    }
    // A driver that found the MAC's CRC wrong has said so with its own state;
    // the check step's kind would otherwise hide it behind a download error.
    const bool mac_crc_failed = state() == ZAN_DL_EFUSE_ERROR && out.report.kind == "ChipEfuseCheckError";
    set_state(mac_crc_failed ? ZAN_DL_EFUSE_ERROR : out.state);
    if (out.box) show_message(MessageRequest{*out.box, port, MessageIcon::Error, MessageButtons::Ok});
}

void Downloader::flash_download_test(const std::string& port, std::uint32_t baud, const DownloadList& list,
                                     bool stub_mode, bool factory, bool auto_mode, bool not_chg_bin_,
                                     std::mutex& lock) {
    append_log("Download button pressed\n");
    set_last_failure(std::nullopt);
    publish_provision(std::nullopt);
    if (port.empty()) return;
    begin_job(list, not_chg_bin_);
    Loader* result = nullptr;
    try {
        result = flash_download_func(port, baud, list, stub_mode, factory, auto_mode, not_chg_bin_);
        // A stopped job has not programmed its chip: it is not recorded.
        if (settings_.mac_save_enable && !stop_requested()) {
            std::lock_guard guard(lock);
            save_mac(mac_record_path_, identity().ZAN_MAC);
        }
    } catch (...) {
        handle_job_failure(std::current_exception(), JobKind::Download, factory, port);
        // A stop that cut a wait short ends as one seen between two blocks:
        // the port closed with the job's closing banner.
        if (cut_short_by_stop(std::current_exception()) && job_.loader) result = job_.loader.get();
    }
    // A compression still running for a stopped job finishes in the
    // background; no further image is begun for it.
    if (job_.prefetch) job_.prefetch->finish();
    log_provision();
    if (result) disconnect(result);
    end_if_stopped();
}

void Downloader::end_if_stopped() {
    if (!stop_requested()) return;
    // Stopped while a chip of another model answered: the summary names it.
    if (!job_.connect_refusal.empty() && !last_failure()) {
        FailureReport why;
        why.kind = "Stop";
        why.message = job_.connect_refusal;
        why.numbered = job_.connect_refusal;
        set_last_failure(why);
    }
    set_state(ZAN_DL_STOP);
    append_log("set state: ZAN_DL_STOP\n");
}

void Downloader::log_provision() {
    const auto report = last_provision();
    if (!report) return;
    // Burnt fuses and keys are for good: the chip's own log names them (the
    // keys by purpose and digest, never their bytes), passed or not.
    append_log(fmt::format("provisioned: flash encryption {}, secure boot {}\n",
                           report->flash_encryption ? "on" : "off",
                           report->secure_boot ? fmt::format("v{}", report->secure_boot_version) : "off"));
    if (report->fuses_burnt.empty() && report->keys.empty()) append_log("burnt: nothing\n");
    for (const auto& [name, value] : report->fuses_burnt) append_log(fmt::format("burnt fuse: {} = {}\n", name, value));
    for (const ProvisionedKey& k : report->keys)
        append_log(fmt::format("burnt key: {} ({}), SHA-256 {}\n", k.block, k.purpose, k.sha256_hex));
    for (const std::string& f : report->record_files) append_log(fmt::format("key record: {}\n", f));
    if (!report->steps_done.empty()) append_log(fmt::format("steps done: {}\n", fmt::join(report->steps_done, ", ")));
}

bool Downloader::attach_configured_pins(Loader& loader) {
    if (!param_.spi.pins) return false;
    const SpiPins& p = *param_.spi.pins;
    loader.check_spi_connection(p);
    console_line(
        fmt::format("Configuring SPI flash mode (CLK:{}, Q:{}, D:{}, HD:{}, CS:{})...", p[0], p[1], p[2], p[3], p[4]));
    loader.flash_spi_attach(spi_attach_value(p));
    return true;
}

Loader* Downloader::flash_download_func(const std::string& port, std::uint32_t baud, const DownloadList& /*list*/,
                                        bool /*stub_mode*/, bool /*factory*/, bool auto_mode, bool /*not_chg_bin*/) {
    update_identity([](ChipIdentity& id) { id.ZAN_MAC.clear(); });
    set_progress(0, 0);
    if (!param_.spi.error.empty()) throw zantool::FatalError(param_.spi.error);
    if (!param_.flash_size_error.empty()) throw zantool::FatalError(param_.flash_size_error);

    // The force-write setting fixes the stub choice for this and later jobs.
    if (const auto no_stub = forced_no_stub()) param_.no_stub = *no_stub;
    // Compression runs while the chip is reached; the write waits for it.
    start_prefetch();

    job_.loader = zan_com_detect_blocking(port, std::min(ZAN_ROM_BAUD, baud));
    const std::string mode = load_mode_reset();
    zan_sync_blocking(*job_.loader, mode);

    // The eFuses of a second-generation chip; none on the first-generation
    // chip and none in secure download mode, whose ROM does not show them.
    std::unique_ptr<EfuseAccess> efuse;
    if (!job_.loader->secure_download_mode) {
        try {
            efuse = open_efuse(*job_.loader);
        } catch (const zantool::TimeoutError& e) {
            // The chip answered the connection and then nothing more: it was
            // taken off the port, which the job reports as a lost port.
            append_log(fmt::format("get efuse fail:{}\n", e.what()));
            throw zantool::serial::PortError(zantool::serial::PortErrorKind::Gone, port,
                                             "the chip on " + port + " stopped answering while its eFuses were read (" +
                                                 e.what() + ")");
        } catch (const std::exception& e) {
            QB_LOG_ERROR(logger, "get efuse fail:{}", e.what());
            append_log(fmt::format("get efuse fail:{}\n", e.what()));
            throw ChipEfuseGetError(chip, "zan_write_flash", {std::current_exception()});
        }
    }
    const std::string voltage = config_voltage();
    if (efuse && zantool::chip_fact(chip, &zantool::ChipInfo::flash_voltage_fuse) &&
        (voltage == "1.8V" || voltage == "3.3V")) {
        try {
            efuse_config(*job_.loader, efuse.get());
            zan_sync_blocking(*job_.loader, mode);
            console_line("REST again as burn flash vddspi efuse");
        } catch (const std::exception& e) {
            QB_LOG_ERROR(logger, "efuse config fail!,{}", e.what());
            append_log(fmt::format("efuse config fail!,{}\n", e.what()));
        }
    }

    zan_switch_hspi_mode(*job_.loader);
    job_.loader = zan_stub_and_set_baud(std::move(job_.loader), param_, baud);
    // The command object belongs to the ROM loader, which the stub replaced.
    if (efuse) efuse->release_commands();
    Loader& loader = *job_.loader;

    if (!attach_configured_pins(loader) && (is_hspi() || loader.secure_download_mode)) loader.flash_spi_attach(0);

    if (!loader.secure_download_mode) {
        try {
            flash_xmc_startup(loader);
        } catch (const std::exception& e) {
            console_line(fmt::format("Unable to perform flash chip startup sequence ({}).", e.what()));
        }
        zan_check_mac_and_efuse(loader);
        get_crystal(loader);
        get_flash_id(loader);
        append_log(fmt::format("fs:{:#x}\n", read_flash_status(loader)));
    } else {
        update_identity([](ChipIdentity& id) {
            id.ZAN_MAC_STA = id.ZAN_MAC_AP = id.ZAN_MAC_BT = id.ZAN_MAC_ETNET = std::string(kSecureMac);
            id.ZAN_MAC = std::string(kSecureMac);
        });
    }

    zan_write_flash(loader, param_, efuse.get());

    if (auto_mode && !stop_requested()) {
        set_state(ZAN_DL_DETECT);
        // The written chip is still there while its MAC answers; the next
        // chip may start once it stops answering (or the port is gone).
        while (!stop_requested()) {
            try {
                loader.read_mac();
            } catch (const std::exception&) {
                break;
            }
            wait_unless_stopped(500ms);
        }
        set_state(ZAN_DL_AUTO_RESTART);
    }
    return &loader;
}

void Downloader::flash_erase_test(const std::string& port, std::uint32_t baud, const DownloadList& list, bool stub_mode,
                                  bool factory) {
    append_log("Erase button pressed\n");
    set_last_failure(std::nullopt);
    if (port.empty()) return;
    begin_job(list, true);
    Loader* result = nullptr;
    try {
        result = flash_erase_func(port, baud, list, stub_mode, factory);
    } catch (...) {
        handle_job_failure(std::current_exception(), JobKind::Erase, factory, port);
        if (cut_short_by_stop(std::current_exception()) && job_.loader) result = job_.loader.get();
    }
    if (result) disconnect(result);
    end_if_stopped();
}

void Downloader::open_for_erase(const std::string& port, std::uint32_t baud) {
    update_identity([](ChipIdentity& id) { id.ZAN_MAC.clear(); });
    set_progress(0, 0);
    job_.loader = zan_com_detect_blocking(port, std::min(ZAN_ROM_BAUD, baud));
    zan_sync_blocking(*job_.loader, load_mode_reset());
    zan_switch_hspi_mode(*job_.loader);
}

Loader* Downloader::identify_and_erase(Loader& loader) {
    zan_check_mac_and_efuse(loader);
    get_crystal(loader);
    get_flash_id(loader);
    erase_refusal_check(loader);
    if (stop_requested()) return &loader;
    set_state(ZAN_DL_ERASE);
    zan_flash_erase(loader);
    set_state(ZAN_DL_FINISH);
    return &loader;
}

Loader* Downloader::flash_erase_func(const std::string& port, std::uint32_t baud, const DownloadList& /*list*/,
                                     bool /*stub_mode*/, bool /*factory*/) {
    open_for_erase(port, baud);
    if (is_hspi()) job_.loader->flash_spi_attach(0);
    zan_config_spi_mode(*job_.loader);
    // The erase runs at the ROM's rate whatever baud was chosen.
    job_.loader = zan_stub_and_set_baud(std::move(job_.loader), param_, ZAN_ROM_BAUD);
    return identify_and_erase(*job_.loader);
}

} // namespace quorben::engine
