// The Downloader object: settings, state, progress, log, stop and message boxes.
#include "engine/downloader.h"

#include "config/param_save_load.h"
#include "engine/deflate_prefetch.h"
#include "engine/efuse_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorben::engine {

namespace {

std::string panel_file_name(std::string_view name) { return std::string(name); }

} // namespace

// Each call passes the member's own initial value as the default, so the defaults are written
// once, in the struct.
DownloaderSettings DownloaderSettings::read(std::string_view chip, std::string_view name) {
    using namespace quorben::config;
    DownloaderSettings s;
    const std::string panel = panel_file_name(name);
    s.log_check_enable = conf_get_bool("LOG_CHECK", "log_check_enable", s.log_check_enable, chip, panel);
    s.log_check_baud = conf_get_int("LOG_CHECK", "log_check_baud", s.log_check_baud, chip, panel);
    s.log_check_str = conf_get_text("LOG_CHECK", "log_check_str", s.log_check_str, chip, panel);
    s.log_check_delaytime = conf_get_int("LOG_CHECK", "log_check_delaytime", s.log_check_delaytime, chip, panel);
    s.log_check_timeout = conf_get_int("LOG_CHECK", "log_check_timeout", s.log_check_timeout, chip, panel);
    s.log_check_cmd_str = conf_get_text("LOG_CHECK", "log_check_cmd_str", s.log_check_cmd_str, chip, panel);
    s.log_check_enable_cmd = conf_get_bool("LOG_CHECK", "log_check_enable_cmd", s.log_check_enable_cmd, chip, panel);
    s.efuse_check_enable = conf_get_int("EFUSE CHECK", "efuse_check_enable", s.efuse_check_enable, chip, panel);
    s.mac_save_enable = conf_get_bool("MAC_SAVE", "mac_save_enable", s.mac_save_enable, chip, panel);
    // The sector protection keys come from the utility file, not the panel's, so all panels of a
    // chip share them.
    s.sector_protect_enable =
        conf_get_bool("SECTOR_PROTECT", "sector_protect_enable", s.sector_protect_enable, chip, "utility");
    s.sector_protect_start =
        conf_get_text("SECTOR_PROTECT", "sector_protect_start", s.sector_protect_start, chip, "utility");
    s.sector_protect_size =
        conf_get_text("SECTOR_PROTECT", "sector_protect_size", s.sector_protect_size, chip, "utility");
    s.skip_unchanged = conf_get_bool("DOWNLOAD", "skip_unchanged", s.skip_unchanged, chip, panel);
    return s;
}

// Port and baud are ignored here because each job is given its own. The body must use the members
// chip and name: the parameters chip_ and name_ have been moved from.
Downloader::Downloader(std::string /*port*/, std::uint32_t /*baud*/, std::string name_, std::string chip_, int num_,
                       std::string download_mode_, zantool::LoaderFactory rom_)
    : chip(std::move(chip_)),
      name(std::move(name_)),
      num(num_),
      download_mode(std::move(download_mode_)),
      rom(std::move(rom_)) {
    logger = config::logger_init(fmt::format("ZAN7100Loader_{}[{}]", name, num), chip, name);
    settings_ = DownloaderSettings::read(chip, name);
    param_ = MyParam::read(chip, name);
    // A bad SPI setting does not stop the construction; the panel still gets its engine, and the
    // reason goes to the log.
    if (!param_.spi.error.empty())
        QB_LOG_ERROR(logger, "{}: downloads on this port will be refused until it is corrected", param_.spi.error);
}

Downloader::~Downloader() = default;

// Reads the job's list, so it has to run after that list is filled. An empty list, or a job that
// sends raw images, starts nothing.
void Downloader::start_prefetch() {
    if (!compresses_images() || job_.list.empty()) return;
    std::vector<PrefetchImage> images;
    for (const DownloadEntry& e : job_.list) images.push_back({e.path, e.offset});
    // Every loader erases 4 KiB sectors (Loader::FLASH_SECTOR_SIZE); a chip
    // that reported another size would only have its pieces compressed at
    // the write instead.
    constexpr std::uint32_t kSectorSize = 4096;
    job_.prefetch = std::make_unique<DeflatePrefetch>(DeflateCache::shared(), std::move(images), kSectorSize);
}

ChipIdentity Downloader::identity() const {
    std::lock_guard lock(identity_mutex_);
    return identity_;
}

// The change runs with the mutex held, so identity() returns all of it or none. It must not call
// identity() or update_identity() itself: the mutex is not recursive and the thread would block on
// itself.
void Downloader::update_identity(const std::function<void(ChipIdentity&)>& change) {
    std::lock_guard lock(identity_mutex_);
    change(identity_);
}

void Downloader::append_log(std::string_view text) {
    {
        std::lock_guard lock(log_mutex_);
        log_history_.append(text);
    }
    // Logged after the mutex is released, so a slow log does not hold up log_history(). The text
    // goes in as an argument, so braces in it are not read as a format.
    QB_LOG_DEBUG(logger, "{}", text);
}

std::string Downloader::log_history() const {
    std::lock_guard lock(log_mutex_);
    return log_history_;
}

void Downloader::clear_log_history() {
    std::lock_guard lock(log_mutex_);
    log_history_.clear();
}

// The release store pairs with the acquire load in state(): what the worker wrote before it is
// visible to a thread that reads this state.
void Downloader::set_state(DlState s) { state_.store(s, std::memory_order_release); }

// Two separate relaxed stores: a poll between them can pair the new count with the old total, so
// the values serve display, not decisions.
void Downloader::set_progress(std::uint64_t process, std::uint64_t total) {
    process_num_.store(process, std::memory_order_relaxed);
    total_len_.store(total, std::memory_order_relaxed);
}

// Also drops a stop that is still pending, so it belongs before a job, not inside one. The total
// length keeps its last value.
void Downloader::reset() {
    stopFlg_.store(false, std::memory_order_release);
    set_state(ZAN_DL_IDLE);
    append_log("set state: ZAN_DL_IDLE\n");
    process_num_.store(0, std::memory_order_relaxed);
}

void Downloader::stop_download() {
    std::shared_ptr<MessageReply> reply;
    {
        std::lock_guard lock(wait_mutex_);
        // The flag is atomic but still set under wait_mutex_. Otherwise a worker that had just
        // tested it and was about to sleep would miss the notify and wait out its whole delay.
        stopFlg_.store(true, std::memory_order_release);
        reply = pending_reply_;
    }
    wait_cv_.notify_all();
    // Released without wait_mutex_, which the woken worker takes next in show_message. The local
    // copy keeps the reply alive even if that worker drops its own first.
    if (reply) reply->release();
    append_log("set STOP FLG: True\n");
}

// Unlike reset(), this leaves state and progress as they are.
void Downloader::clear_stop_flag() { stopFlg_.store(false, std::memory_order_release); }

bool Downloader::zan_disp_secure_warning() {
    // In factory mode only the first port warns: one box for the whole line.
    if (num != 1) return false;
    const auto warning = secure_warning();
    if (!warning) return false;
    if (warning_presenter_) warning_presenter_(*warning);
    return true;
}

// The presenter has no lock, so it must be set on the same thread that calls
// zan_disp_secure_warning.
void Downloader::set_warning_presenter(std::function<void(const SecureWarning&)> presenter) {
    warning_presenter_ = std::move(presenter);
}

std::optional<ProvisionReport> Downloader::last_provision() const {
    std::lock_guard lock(provision_mutex_);
    return last_provision_;
}

// The change works on the job's own report without a lock, as only the worker touches it; readers
// get a copy, published afterwards.
void Downloader::update_provision(const std::function<void(std::optional<ProvisionReport>&)>& change) {
    change(job_.provision);
    publish_provision(job_.provision);
}

void Downloader::publish_provision(std::optional<ProvisionReport> report) {
    std::lock_guard lock(provision_mutex_);
    last_provision_ = std::move(report);
}

void Downloader::set_message_sink(std::shared_ptr<MessageSink> sink) {
    std::lock_guard lock(wait_mutex_);
    sink_ = std::move(sink);
}

// wait_for returns the predicate, true for a stop, hence the negation. With a delay of 3 s and a
// stop after 1 s it returns false after 1 s; a flag already set returns false without sleeping.
bool Downloader::wait_unless_stopped(std::chrono::duration<double> d) {
    std::unique_lock lock(wait_mutex_);
    return !wait_cv_.wait_for(lock, d, [this] { return stopFlg_.load(std::memory_order_acquire); });
}

bool Downloader::is_hspi() const {
    std::string lower = name;
    // The unsigned char parameter matters: tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("hspi") != std::string::npos;
}

MessageAnswer Downloader::show_message(const MessageRequest& request) {
    // A new reply for each box, so a late answer to an earlier box cannot count for this one.
    auto reply = std::make_shared<MessageReply>();
    std::shared_ptr<MessageSink> sink;
    {
        std::lock_guard lock(wait_mutex_);
        // A stop that came first means nobody waits for this box any more.
        if (stopFlg_.load(std::memory_order_acquire) || !sink_) return MessageAnswer::Released;
        sink = sink_;
        // Registered under the same lock as the flag test above. A stop therefore either was seen
        // there or finds this reply and releases it; without that the worker could wait for good.
        pending_reply_ = reply;
    }
    // Called without the lock, because stop_download needs it to reach the reply while the box is
    // open.
    sink->show(request, reply);
    MessageAnswer answer = reply->wait();
    std::lock_guard lock(wait_mutex_);
    // Forgets the finished box, so that a later stop does not release a reply nobody waits on.
    pending_reply_.reset();
    return answer;
}

void Downloader::efuse_config(zantool::Loader&, EfuseAccess*) {}

// Null tells the job that this chip has no eFuse access; a driver that has it overrides this.
std::unique_ptr<EfuseAccess> Downloader::open_efuse(zantool::Loader&) { return nullptr; }

void Downloader::zan_config_spi_mode(zantool::Loader&) {}

// USB mode overrides the configured reset; any other mode uses the setting. The comparison is
// exact, so \"USB\" would count as another mode.
std::string Downloader::load_mode_reset() const { return download_mode == "usb" ? "usb_reset" : param_.before; }

} // namespace quorben::engine
