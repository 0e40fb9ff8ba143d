// The download engine of one port. One Downloader per port panel lives for
// the whole run; its jobs (download, erase) run on the port's worker thread,
// while the GUI thread polls state/progress and may stop it at any moment.
//
// Cross-thread rules:
//  - state(), process_num(), total_len() and stop_requested() are single
//    atomics; any thread may read them at any time.
//  - The chip identity (MAC texts, flash ids, crystal) is written under a
//    small mutex by the worker *before* the state that announces it is
//    stored with release order (ZAN_DL_DOWNLOADING, ZAN_DL_ERASE,
//    ZAN_DL_FINISH): a reader that sees that state and then calls
//    identity() gets the values of this chip.
//  - log_history() and append_log() are safe from any thread.
//  - stop_download() is safe from any thread; it also releases a worker that
//    waits on a message box or in a delay.
//  - Only one job may run on an engine at a time (the worker guarantees it).
#pragma once

#include "config/my_logger.h"
#include "engine/dl_state.h"
#include "engine/download_list.h"
#include "engine/err_define.h"
#include "engine/job_state.h"
#include "engine/message_sink.h"
#include "engine/my_param.h"
#include "engine/provision_report.h"
#include "engine/write_step.h"
#include "link/loader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorben::engine {

// The eFuse library's view of a second-generation chip (none on ZAN7100).
class EfuseAccess;

inline constexpr std::string_view kSecureMac = "************";

// What the GUI shows of the last chip read on this port.
struct ChipIdentity {
    std::string ZAN_MAC;                    // emptied at every job start
    std::optional<std::string> ZAN_MAC_STA; // absent until the first read
    std::optional<std::string> ZAN_MAC_AP;
    std::optional<std::string> ZAN_MAC_BT;
    std::optional<std::string> ZAN_MAC_ETNET;
    int flash_manufacturer_id = -1;
    int flash_device_id = -1;
    double crystal_freq = -1; // Hz; 0 when it could not be read
    bool operator==(const ChipIdentity&) const = default;
};

// Settings read at construction (panel file and utility.conf).
struct DownloaderSettings {
    bool log_check_enable = false;
    std::int64_t log_check_baud = 115200;
    std::string log_check_str = "1.0.0";
    std::int64_t log_check_delaytime = 3; // s
    std::int64_t log_check_timeout = 3;   // s
    std::string log_check_cmd_str = "AT+GMR";
    bool log_check_enable_cmd = false;
    std::int64_t efuse_check_enable = 1;
    bool mac_save_enable = false;
    bool sector_protect_enable = false;
    std::string sector_protect_start = "0xe000";
    std::string sector_protect_size = "0x3000";
    // [DOWNLOAD] skip_unchanged: an image whose flash region already has its
    // MD5 is not written again (off: every image is written).
    bool skip_unchanged = false;

    static DownloaderSettings read(std::string_view chip, std::string_view name);
};

class Downloader {
public:
    virtual ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // ---- identity of the engine -----------------------------------------
    const std::string chip;          // "ZAN7100", "ZAN50M1", ...
    const std::string name;          // "spi", "hspi", "multi"
    const int num;                   // port number 1..20
    const std::string download_mode; // "uart" or "usb"
    const std::uint32_t ZAN_ROM_BAUD = 115200;

    // ---- polled by the GUI ------------------------------------------------
    DlState state() const { return state_.load(std::memory_order_acquire); }
    std::uint64_t process_num() const { return process_num_.load(std::memory_order_relaxed); }
    std::uint64_t total_len() const { return total_len_.load(std::memory_order_relaxed); }
    bool stop_requested() const { return stopFlg_.load(std::memory_order_acquire); }
    ChipIdentity identity() const;
    // What made the last job fail: kind, message, phase, address and causes.
    // Stored before the failure's state, so a reader that sees that state
    // finds it here; nullopt while a job runs and after a job that passed or
    // was stopped, except a stop while a chip of another model answered (kind
    // "Stop", its numbered text the reason that named the model).
    std::optional<FailureReport> last_failure() const;

    // ---- operations of the object -----------------------------------------
    void append_log(std::string_view text);
    std::string log_history() const;
    void clear_log_history();
    // Clears the stop flag, ZAN_DL_IDLE, process_num 0.
    void reset();
    // Any thread: sets the stop flag; releases a waiting worker.
    void stop_download();
    void clear_stop_flag();
    // GUI thread: when this driver is port 1 and a warning is due, hands it
    // to the presenter (a modal box in the window) and answers true; false
    // when no box is due.
    bool zan_disp_secure_warning();
    // The warning this driver's settings call for, whatever its port number;
    // none in the base.
    virtual std::optional<SecureWarning> secure_warning() const { return std::nullopt; }
    // Shows a warning and returns once it is closed (GUI thread).
    void set_warning_presenter(std::function<void(const SecureWarning&)> presenter);
    // What the last download provisioned, also when it failed midway; nullopt
    // when it provisioned nothing. Set by the worker; any thread may read it.
    std::optional<ProvisionReport> last_provision() const;

    // The sink that shows the jobs' message boxes; none: boxes are only logged.
    void set_message_sink(std::shared_ptr<MessageSink> sink);

    // ---- jobs (worker thread; never throw) ---------------------------------
    void flash_download_test(const std::string& port, std::uint32_t baud, const DownloadList& list, bool stub_mode,
                             bool factory, bool auto_mode, bool not_chg_bin, std::mutex& lock);
    void flash_erase_test(const std::string& port, std::uint32_t baud, const DownloadList& list, bool stub_mode,
                          bool factory);

    // The settings and link options as read at construction.
    const DownloaderSettings& settings() const { return settings_; }
    // A front end's switch over the settings file (quorben-cli --skip-unchanged).
    void set_skip_unchanged(bool on) { settings_.skip_unchanged = on; }
    const MyParam& param() const { return param_; }
    // How long the connection loop tries before it gives up with a sync
    // failure; nullopt (the default, as the window runs): until the chip
    // answers or a stop. Set between jobs only.
    void set_connect_deadline(std::optional<std::chrono::duration<double>> d) { connect_deadline_ = d; }
    // Path of the MAC record; relative paths are below the working directory.
    void set_mac_record_path(std::filesystem::path p) { mac_record_path_ = std::move(p); }

protected:
    Downloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
               std::string download_mode, zantool::LoaderFactory rom);

    void set_state(DlState s);
    void set_progress(std::uint64_t process, std::uint64_t total);
    void add_progress(std::uint64_t n) { process_num_.fetch_add(n, std::memory_order_relaxed); }
    void set_total_len(std::uint64_t n) { total_len_.store(n, std::memory_order_relaxed); }
    void update_identity(const std::function<void(ChipIdentity&)>& change);
    // The secured download records each one-way effect as it happens, into
    // the job's report, published at once for last_provision().
    void update_provision(const std::function<void(std::optional<ProvisionReport>&)>& change);
    void publish_provision(std::optional<ProvisionReport> report);
    // Sleeps up to `d`; returns false early when a stop arrives.
    bool wait_unless_stopped(std::chrono::duration<double> d);
    bool is_hspi() const;

    // Shows a box through the sink and waits for the answer or a stop.
    MessageAnswer show_message(const MessageRequest& request);

    // ---- connection steps ------------------------------------------------------
    std::unique_ptr<zantool::Loader> com_connect(const std::string& port, std::uint32_t baud);
    std::unique_ptr<zantool::Loader> zan_com_detect_blocking(const std::string& port, std::uint32_t baud);
    // 1: download modes disabled; 2: no greeting; nullopt: waiting for download.
    std::optional<int> download_mode_check(zantool::Loader& loader, std::string_view mode);
    void zan_sync_blocking(zantool::Loader& loader, std::string_view mode);
    int device_connect(zantool::Loader& loader, std::string_view mode);
    int device_sync(zantool::Loader& loader, std::string_view mode) { return device_connect(loader, mode); }
    std::unique_ptr<zantool::Loader> zan_stub_and_set_baud(std::unique_ptr<zantool::Loader> loader, MyParam& param,
                                                           std::uint32_t baud);
    // The divider baud switch of a ROM without ChangeBaud (the link
    // library's exchange), with its log lines.
    void write_reg_chg_baud(zantool::Loader& loader, std::uint32_t addr, std::uint32_t value, std::uint32_t mask,
                            std::uint32_t delay_us, std::uint32_t rd_baud);
    void disconnect(zantool::Loader* loader);
    // The driver's flash-voltage setting in upper case ("OFF" when it has none).
    virtual std::string config_voltage() const { return "OFF"; }

    // ---- flash identification ----------------------------------------------------
    // Writes the detected flash size into the header of the boot-loader
    // image held in `param.addr_filename` (unless images go out unchanged).
    void update_flash_size(zantool::Loader& loader);
    void flash_xmc_startup(zantool::Loader& loader);
    void zan_flash_spi_param_set(zantool::Loader& loader);
    void zan_switch_hspi_mode(zantool::Loader& loader);
    virtual void zan_check_mac_and_efuse(zantool::Loader& loader);
    std::uint32_t read_flash_status(zantool::Loader& loader);
    virtual void zan_config_spi_mode(zantool::Loader& loader);

    // ---- flash writing and erase ----------------------------------------------------
    // The caught error with the write step's spot, for a re-wrap inside a catch.
    FailureContext write_failure_context() const;
    // Inside a catch of the write step: the failure as the job reports it
    // (overlap and MD5 kinds kept, an image past the flash end as it is,
    // anything else a download error).
    [[noreturn]] void rethrow_write_failure();
    virtual void zan_write_flash(zantool::Loader& loader, MyParam& param, EfuseAccess* efuse);
    // Returns false when it ended early because of a stop.
    virtual bool write_flash(zantool::Loader& loader, MyParam& param);
    // The write step itself: plan, writer, verifier, finisher (flash_write.cpp).
    bool write_images(zantool::Loader& loader, MyParam& param, const WriteOptions& options);
    // Whether this job's write will send compressed streams, as far as the
    // settings tell before the chip is reached.
    virtual bool compresses_images() const { return param_.compress; }
    // Starts compressing the download list's images for the write step.
    void start_prefetch();
    void zan_flash_erase(zantool::Loader& loader);

    // ---- post-download checks ----------------------------------------------------------
    void check_log(zantool::Loader& loader);
    struct UartCheck {
        bool found = false;
        std::string text;
    };
    UartCheck uart_str_check(const std::string& port, std::string_view cmd, std::string_view pattern,
                             double timeout_s = 1, double delay_s = 1, std::uint32_t baud = 115200);

    // ---- job sequences ---------------------------------------------------------------------
    virtual zantool::Loader* flash_download_func(const std::string& port, std::uint32_t baud, const DownloadList& list,
                                                 bool stub_mode, bool factory, bool auto_mode, bool not_chg_bin);
    virtual zantool::Loader* flash_erase_func(const std::string& port, std::uint32_t baud, const DownloadList& list,
                                              bool stub_mode, bool factory);
    // The erase job's opening (port, sync, HSPI switch; the job's loader)
    // and its end (chip identity, refusal, erase), around each family's
    // flash attachment and stub start.
    void open_for_erase(const std::string& port, std::uint32_t baud);
    zantool::Loader* identify_and_erase(zantool::Loader& loader);
    // Before anything is erased: throws when this chip must not be erased (none in the base).
    virtual void erase_refusal_check(zantool::Loader& /*loader*/) {}
    // Attaches the flash on the five pins of `spi_connect`; false when none are set.
    bool attach_configured_pins(zantool::Loader& loader);
    void handle_job_failure(std::exception_ptr error, JobKind job, bool factory, const std::string& port);
    // The job log's lines on what the download provisioned (none when nothing).
    void log_provision();
    // A stopped job's end: ZAN_DL_STOP, and why the connection had not succeeded.
    void end_if_stopped();
    std::string load_mode_reset() const;

    // ---- chip driver steps ---------------------------------------------------------------------
    // What each chip driver supplies. All run on the worker thread with the
    // job's open link; an error they throw ends the job through
    // handle_job_failure, which names it by its kind.

    // Routes the flash through the HSPI pins. Called by zan_switch_hspi_mode,
    // on a port whose panel name holds "hspi", before the stub starts (and
    // not after a stop). Any error it throws becomes ChipHspiError.
    virtual void hspi_init(zantool::Loader& loader) = 0;
    // Reads the flash id into the identity (manufacturer and device id) and
    // logs both. Called once per job after the MAC and the crystal, before
    // the write or the erase (not in secure download mode, whose ROM does not
    // tell); returns at once after a stop. A flash that
    // cannot be identified is no flash to write: it throws ChipFlashIDError
    // (there is no result to ignore).
    virtual void get_flash_id(zantool::Loader& loader) = 0;
    // Reads the crystal frequency into the identity (0 when it cannot be
    // read, which is logged, never thrown). Called after the MAC; returns at
    // once after a stop.
    virtual void get_crystal(zantool::Loader& loader) = 0;
    // Reads the chip's MACs into the identity. Called by
    // zan_check_mac_and_efuse after the stub starts (not in secure download
    // mode). False when the MAC's own check fails (a wrong CRC, with
    // ZAN_DL_EFUSE_ERROR set); false or an error thrown both end the job as
    // ChipEfuseCheckError.
    virtual bool get_mac(zantool::Loader& loader) = 0;
    // Moves the link to `baud` once the flash parameters are set, when the
    // job runs without the stub. Where the ROM cannot change its rate, the
    // driver logs it and the job goes on at the ROM's rate; any error it
    // throws becomes ChipStubError.
    virtual void set_higher_baud(zantool::Loader& loader, std::uint32_t baud) = 0;
    // Burns the flash supply voltage of the settings through `efuse` (not
    // null). Called on a download before the stub starts, only for models
    // with a supply fuse and a setting of "1.8V" or "3.3V"; the job
    // synchronises again after it. An error it throws is logged and the
    // download goes on. Nothing in the base.
    virtual void efuse_config(zantool::Loader& loader, EfuseAccess* efuse);
    // The chip's eFuses for a download job, opened on the ROM link before the
    // stub starts (never in secure download mode); none on the
    // first-generation chip. A time-out thrown here is reported as a lost
    // port, any other error as ChipEfuseGetError.
    virtual std::unique_ptr<EfuseAccess> open_efuse(zantool::Loader& loader);
    // With the force-write setting on, whether this model then runs without
    // the stub; nullopt: the job keeps the configured choice. Read at every
    // download's start; never throws.
    virtual std::optional<bool> forced_no_stub() const { return std::nullopt; }

    // A new job: the last job's state goes (its port closed, its compression
    // and its plan dropped) and this one's starts empty.
    void begin_job(const DownloadList& list, bool not_chg_bin);

    // ---- members --------------------------------------------------------------------------------
    zantool::LoaderFactory rom;
    config::Logger logger;
    DownloaderSettings settings_;
    MyParam param_;
    std::filesystem::path mac_record_path_{"configure/mac.csv"};
    std::optional<std::chrono::duration<double>> connect_deadline_;
    // The current or last job (worker thread only).
    JobState job_;

private:
    std::atomic<DlState> state_{ZAN_DL_IDLE};
    std::atomic<std::uint64_t> process_num_{0};
    std::atomic<std::uint64_t> total_len_{0};
    std::atomic<bool> stopFlg_{false};

    mutable std::mutex identity_mutex_;
    ChipIdentity identity_;

    mutable std::mutex log_mutex_;
    std::string log_history_;

    mutable std::mutex provision_mutex_;
    std::optional<ProvisionReport> last_provision_;
    std::function<void(const SecureWarning&)> warning_presenter_;

    mutable std::mutex failure_mutex_;
    std::optional<FailureReport> last_failure_;
    void set_last_failure(std::optional<FailureReport> failure);

    std::mutex wait_mutex_; // stop wake-ups: delays and message boxes
    std::condition_variable wait_cv_;
    std::shared_ptr<MessageReply> pending_reply_;
    std::shared_ptr<MessageSink> sink_;
};

} // namespace quorben::engine
