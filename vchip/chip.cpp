#include "chip.h"

#include "link/protocol.h"

#include <cstdio>
#include <filesystem>
#include <future>
#include <system_error>

namespace vchip {

namespace fs = std::filesystem;

namespace {

// EN's RC delay: IO0 is sampled this long after EN rises.
constexpr auto kEnRiseToSample = std::chrono::milliseconds(20);
// From a loader's reboot request to the ROM's first boot line.
constexpr auto kSoftResetTime = std::chrono::milliseconds(50);
// How often the chip thread looks at its events when nothing arrives.
constexpr auto kPoll = std::chrono::milliseconds(50);
// Firmware logs go out at this rate whatever the ROM's boot-text baud.
constexpr std::uint32_t kFirmwareBaud = 115200;
constexpr std::size_t kMaxCommandLine = 256;

std::string mac_hex(const std::array<std::uint8_t, 6>& mac) {
    char buf[13];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

std::array<std::uint8_t, 6> next_mac(const std::array<std::uint8_t, 6>& mac) {
    std::uint64_t v = 0;
    for (std::uint8_t b : mac) v = (v << 8) | b;
    v = (v + 1) & 0xFFFFFFFFFFFFull;
    std::array<std::uint8_t, 6> out{};
    for (int i = 5; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    return out;
}

bool interrupts(ChipEvent::Kind k) { return k != ChipEvent::Kind::Lines; }

} // namespace

Chip::Chip(ChipSetup setup, Inbox& inbox, HostPort& port, Faults& faults)
    : setup_(std::move(setup)), inbox_(inbox), port_(port), faults_(faults), uart_(inbox, port, faults, setup_.pace) {
    board_ = std::make_unique<Board>(setup_.board);
    loader_ = std::make_unique<BootLoader>(*board_, uart_, faults_, setup_.crystal_hz, setup_.flash_timing);
    publish();
}

Chip::~Chip() { stop(); }

void Chip::start() {
    // Boot before anyone learns the port, so no host byte meets a chip still
    // printing its boot text.
    power_up();
    thread_ = std::jthread([this] { run(); });
}

void Chip::stop() {
    if (thread_.joinable()) {
        inbox_.post(ChipEvent{ChipEvent::Kind::Stop, false, false, Clock::now(), nullptr}, true);
        thread_.join();
    }
    if (board_) board_->save();
}

void Chip::set_lines(bool dtr, bool rts) {
    bool fell = false;
    bool rose = false;
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard lock(lines_mu_);
        const bool en_low = rts && !dtr;
        fell = en_low && !en_low_;
        rose = !en_low && en_low_;
        en_low_ = en_low;
        io0_low_ = dtr && !rts;
        io0_history_.emplace_back(now, io0_low_);
        while (io0_history_.size() > 64) io0_history_.pop_front();
    }
    // EN low stops the chip at once; EN rising lets it boot.
    if (fell || rose) inbox_.post(ChipEvent{ChipEvent::Kind::Lines, dtr, rts, now, nullptr}, fell);
}

bool Chip::io0_low_at(Clock::time_point t) {
    std::lock_guard lock(lines_mu_);
    bool low = io0_low_;
    for (auto it = io0_history_.rbegin(); it != io0_history_.rend(); ++it) {
        low = it->second;
        if (it->first <= t) break;
    }
    return low;
}

void Chip::request(ChipEvent::Kind kind, bool wait) {
    auto done = wait ? std::make_shared<std::promise<void>>() : nullptr;
    std::future<void> f;
    if (done) f = done->get_future();
    inbox_.post(ChipEvent{kind, false, false, Clock::now(), done}, interrupts(kind));
    if (done) f.wait_for(std::chrono::seconds(5));
}

std::string Chip::status() const {
    std::lock_guard lock(status_mu_);
    return status_;
}

void Chip::publish() {
    const char* mode = "reset";
    switch (mode_) {
        case Mode::Removed:
            mode = "removed";
            break;
        case Mode::Reset:
            mode = "reset";
            break;
        case Mode::Loader:
            mode = loader_->is_stub() ? "stub" : "download";
            break;
        case Mode::Firmware:
            mode = "firmware";
            break;
        case Mode::Hung:
            mode = "hung";
            break;
    }
    std::string s = std::string("mode=") + mode;
    if (mode_ != Mode::Removed)
        s += " chip=" + std::string(board_->model().model) + " mac=" + mac_hex(board_->efuse().mac()) +
             " baud=" + std::to_string(uart_.baud());
    std::lock_guard lock(status_mu_);
    status_ = s;
}

void Chip::run() {
    while (!stopping_) {
        uart_.arm(inbox_.epoch());
        try {
            while (auto ev = inbox_.take_event()) {
                handle(*ev);
                if (stopping_) return;
            }
            if (boot_at_ && Clock::now() >= *boot_at_) {
                const Clock::time_point at = *boot_at_;
                boot_at_.reset();
                boot(io0_low_at(at));
            }
            step();
        } catch (const Interrupted&) {
            // A reset, removal or stop: its event is handled next round.
        }
        publish();
    }
}

void Chip::step() {
    const Clock::time_point deadline = boot_at_ ? std::min(*boot_at_, Clock::now() + kPoll) : Clock::now() + kPoll;
    switch (mode_) {
        case Mode::Loader: {
            const auto frame = uart_.read_frame(deadline);
            if (!frame) return;
            // Frames that are not requests (stray acknowledgements, noise) get no answer.
            const auto req = zantool::protocol::parse_request(*frame);
            if (!req) return;
            const BootLoader::Next next = loader_->serve(*req);
            if (next == BootLoader::Next::BootFirmware) {
                // The loader resets the chip after its answer has left; the ROM
                // starts over a moment later and boots the flash.
                uart_.sleep_for(kSoftResetTime);
                boot(false);
            } else if (next == BootLoader::Next::Hang)
                mode_ = Mode::Hung;
            return;
        }
        case Mode::Firmware: {
            // The firmware answers a command line with its banner, as an AT
            // firmware's version query does.
            const auto b = uart_.read_byte(deadline);
            if (!b) return;
            if (*b == '\r' || *b == '\n') {
                if (!line_.empty()) {
                    line_.clear();
                    uart_.send_text(board_->efuse().boot_log(
                        [this](std::uint32_t a, std::uint32_t n) { return board_->read_array(a, n); },
                        setup_.firmware_log));
                }
            } else if (line_.size() < kMaxCommandLine) {
                line_.push_back(static_cast<char>(*b));
            }
            return;
        }
        default:
            // Held in reset, removed or hung: input falls on deaf ears.
            uart_.drop_pending_input();
            inbox_.sleep_until(deadline, uart_.armed_epoch());
            return;
    }
}

void Chip::handle(const ChipEvent& ev) {
    switch (ev.kind) {
        case ChipEvent::Kind::Stop:
            stopping_ = true;
            break;
        case ChipEvent::Kind::Lines:
            if (mode_ == Mode::Removed) break;
            if (ev.rts && !ev.dtr) {
                mode_ = Mode::Reset;
                boot_at_.reset();
            } else if (mode_ == Mode::Reset) {
                boot_at_ = ev.at + kEnRiseToSample;
            }
            break;
        case ChipEvent::Kind::Remove:
            remove();
            break;
        case ChipEvent::Kind::Attach:
            attach();
            break;
        case ChipEvent::Kind::ResetDownload:
        case ChipEvent::Kind::ResetRun:
            if (mode_ != Mode::Removed) {
                boot_at_.reset();
                publish();
                uart_.arm(inbox_.epoch());
                try {
                    boot(ev.kind == ChipEvent::Kind::ResetDownload);
                } catch (const Interrupted&) {}
            }
            break;
    }
    publish();
    if (ev.done) ev.done->set_value();
}

void Chip::power_up() {
    uart_.arm(inbox_.epoch());
    try {
        if (setup_.strapped_download) {
            boot(true);
            return;
        }
        bool en_low, io0_low;
        {
            std::lock_guard lock(lines_mu_);
            en_low = en_low_;
            io0_low = io0_low_;
        }
        if (en_low)
            mode_ = Mode::Reset;
        else
            boot(io0_low);
    } catch (const Interrupted&) {
        mode_ = Mode::Reset;
    }
    publish();
}

void Chip::boot(bool download) {
    const ChipModel& m = board_->model();
    // The ROM reads its security fuses afresh at every reset.
    board_->efuse().reset();
    loader_->reset();
    uart_.reset(m.boot_baud);
    line_.clear();
    const std::string rom = "\r\nZAN ROM (" + std::string(m.chip_name) + ")\r\nreset: power-on\r\n";
    if (download && !board_->efuse().download_disabled()) {
        mode_ = Mode::Loader;
        publish();
        uart_.send_text(rom + "strap: download\r\nwaiting for download\r\n");
        uart_.drop_pending_input();
        return;
    }
    if (download) {
        // Download refused by the eFuses: the ROM says so and boots the flash.
        uart_.send_text(rom + "strap: download\r\nDownload boot modes disabled\r\n");
        boot_firmware();
        return;
    }
    uart_.send_text(rom + "strap: flash\r\n");
    boot_firmware();
}

void Chip::boot_firmware() {
    loader_->reset();
    const ChipModel& m = board_->model();
    uart_.reset(m.boot_baud);
    mode_ = Mode::Firmware;
    publish();
    uart_.send_text("jump to flash image\r\n");
    uart_.fix_baud(kFirmwareBaud);
    uart_.send_text(board_->efuse().boot_log(
        [this](std::uint32_t a, std::uint32_t n) { return board_->read_array(a, n); }, setup_.firmware_log));
    uart_.drop_pending_input();
}

void Chip::remove() {
    if (mode_ == Mode::Removed || !board_) return;
    board_->save();
    mode_ = Mode::Removed;
    boot_at_.reset();
    uart_.drop_pending_input();
}

void Chip::attach() {
    remove();
    const auto old_mac = board_ ? board_->efuse().mac() : setup_.board.mac;
    loader_.reset();
    board_.reset(); // unmaps and closes the old chip's files
    // The old chip leaves with its files; the new one starts erased and fresh.
    const fs::path dir = setup_.board.state_dir;
    fs::path dest = dir / "removed" / mac_hex(old_mac);
    for (int n = 2; fs::exists(dest); ++n) dest = dir / "removed" / (mac_hex(old_mac) + "-" + std::to_string(n));
    std::error_code dir_error;
    fs::create_directories(dest, dir_error);
    for (const auto& entry : fs::directory_iterator(dir, dir_error)) {
        const std::string name = entry.path().filename().string();
        if (name == "removed" || entry.is_socket()) continue;
        std::error_code ec;
        fs::rename(entry.path(), dest / name, ec);
    }
    setup_.board.mac = next_mac(old_mac);
    try {
        board_ = std::make_unique<Board>(setup_.board);
    } catch (const std::exception& e) {
        // No chip on the port then, and the reason on standard error.
        std::fprintf(stderr, "quorben-vchip: cannot attach a new chip: %s\n", e.what());
        return;
    }
    loader_ = std::make_unique<BootLoader>(*board_, uart_, faults_, setup_.crystal_hz, setup_.flash_timing);
    mode_ = Mode::Reset;
    power_up();
}

} // namespace vchip
