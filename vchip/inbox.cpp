/*
 * Hands host bytes and outside events to the chip thread through two queues under one mutex.
 * push_bytes() applies the faults and stamps each byte with an arrival time; wait() releases it
 * when that time is near. An interrupting post() moves the epoch, and a wait() or sleep_until()
 * called with the older epoch then throws Interrupted, so the chip must fetch epoch() again before
 * it goes on waiting.
 */
#include "inbox.h"

#include <algorithm>
#include <vector>

namespace vchip {

namespace {
// A byte due this soon is handed over at once. Sleeping until each paced
// byte's own arrival (11 us apart at 921600) would cost a thread wake per byte;
// a real UART's FIFO hands bytes over in bursts too. Arrival times stay
// absolute, so this never builds up.
constexpr auto kEarlyHandover = std::chrono::milliseconds(1);

Clock::duration byte_time(std::uint32_t baud) {
    // 10 bits a byte: start, 8 data, stop.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / baud));
}
} // namespace

bool Inbox::push_bytes(std::span<const std::uint8_t> bytes, std::uint32_t host_baud) {
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    bool keep_serving = true;
    {
        std::lock_guard lock(mu_);
        const std::uint64_t before = received_;
        received_ += data.size();
        if (const auto v = faults_.vanish_after(); v && received_ >= *v) {
            // Bytes up to the limit still get through: with 90 received, a limit of 100 and 20 new
            // bytes, 10 are kept. Counting comes before mangle(), so bytes lost to the drop fault
            // count too.
            data.resize(static_cast<std::size_t>(*v > before ? *v - before : 0));
            keep_serving = false;
        }
        if (const auto s = faults_.stall_after(); s && received_ >= *s) {
            data.resize(std::min<std::size_t>(data.size(), static_cast<std::size_t>(*s > before ? *s - before : 0)));
            stalled_ = true;
        }
    }
    faults_.mangle(data);
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    for (std::uint8_t b : data) {
        Clock::time_point at = now;
        // Bytes pushed together queue behind one another: at 115200 baud each is due about 86.8 us
        // after the last. After an idle spell the first is due now.
        if (pace_ && host_baud > 0) at = std::max(now, last_arrival_ + byte_time(host_baud));
        last_arrival_ = at;
        bytes_.push_back(RxByte{b, host_baud, at});
    }
    cv_.notify_all();
    return keep_serving;
}

void Inbox::clear_bytes() {
    std::lock_guard lock(mu_);
    bytes_.clear();
}

void Inbox::post(ChipEvent ev, bool interrupt) {
    std::lock_guard lock(mu_);
    if (interrupt) {
        ++epoch_;
        bytes_.clear();
    }
    events_.push_back(std::move(ev));
    cv_.notify_all();
}

std::uint64_t Inbox::epoch() const {
    std::lock_guard lock(mu_);
    return epoch_;
}

Inbox::Item Inbox::wait(Clock::time_point deadline, std::uint64_t epoch, bool want_events) {
    std::unique_lock lock(mu_);
    while (true) {
        // Checked first on each pass, so an interrupt wins over queued events and bytes.
        if (epoch_ != epoch) throw Interrupted{};
        if (want_events && !events_.empty()) {
            Item it;
            it.event = std::move(events_.front());
            events_.pop_front();
            return it;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = deadline;
        if (!bytes_.empty()) {
            // Tested before the deadline, so a byte already due is returned even when the deadline
            // has passed.
            if (bytes_.front().arrival <= now + kEarlyHandover) {
                Item it;
                it.byte = bytes_.front();
                bytes_.pop_front();
                return it;
            }
            wake = std::min(wake, bytes_.front().arrival);
        }
        if (now >= deadline) return {};
        cv_.wait_until(lock, wake);
    }
}

std::optional<ChipEvent> Inbox::take_event() {
    std::lock_guard lock(mu_);
    if (events_.empty()) return std::nullopt;
    ChipEvent ev = std::move(events_.front());
    events_.pop_front();
    return ev;
}

void Inbox::sleep_until(Clock::time_point t, std::uint64_t epoch) {
    std::unique_lock lock(mu_);
    while (true) {
        if (epoch_ != epoch) throw Interrupted{};
        if (Clock::now() >= t) return;
        cv_.wait_until(lock, t);
    }
}

} // namespace vchip
