/*
 * Hands out one shared compressed stream per key. Under the mutex, the first caller to find
 * neither a live result nor a pending one installs a future and becomes the maker; callers that
 * come meanwhile wait on that future. The maker runs make() with the mutex released, because
 * make() locks it again for the statistics, then publishes the outcome and updates the entry. A
 * null result means a stop, while an exception reaches the waiters as well as the maker's own
 * caller.
 */
#include "engine/deflate_cache.h"

#include "engine/codec.h"

#include <chrono>
#include <ctime>

namespace quorben::engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kStopPoll = 20ms;

// Counts only this thread's processor time, so waits and other threads' work stay out of the
// figure.
double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

DeflateCache& DeflateCache::shared() {
    static DeflateCache cache{std::filesystem::path(kDeflateStoreFolder)};
    return cache;
}

StreamKey DeflateCache::key_of(std::uint64_t size, const std::string& sha256_hex) {
    return StreamKey{sha256_hex, size, kDeflateBestLevel};
}

DeflateCache::Stats DeflateCache::stats() const {
    std::lock_guard lock(mu_);
    return stats_;
}

std::shared_ptr<const DeflateCache::Bytes> DeflateCache::deflated(std::span<const std::uint8_t> raw) {
    return deflated(key_of(raw.size(), sha256_hex(raw)), [raw] { return deflate_best(raw); });
}

std::shared_ptr<const DeflateCache::Bytes>
DeflateCache::deflated(const StreamKey& key, const std::function<Bytes()>& compress, const StopCheck& stopped) {
    const std::string name = key.file_name();
    for (;;) {
        std::promise<Result> mine;
        std::shared_future<Result> theirs;
        {
            std::lock_guard lock(mu_);
            // Sweeps out other keys whose stream nobody holds any more. A pending entry has an
            // expired result too, so it is tested for separately: erasing it would let a second
            // maker start on the same key.
            std::erase_if(entries_, [&](const auto& kv) {
                return kv.first != name && !kv.second.pending.valid() && kv.second.result.expired();
            });
            Entry& e = entries_[name];
            if (auto held = e.result.lock()) return held;
            if (e.pending.valid())
                theirs = e.pending;
            else
                e.pending = mine.get_future().share();
        }
        if (theirs.valid()) {
            while (theirs.wait_for(kStopPoll) != std::future_status::ready)
                if (stopped && stopped()) return nullptr;
            // A maker that was stopped hands the key back: ask again.
            if (Result r = theirs.get()) return r;
            continue;
        }

        Result result;
        try {
            result = make(key, compress, stopped);
        } catch (...) {
            // Waiters rethrow this from get(); with the entry erased, a later call starts afresh.
            mine.set_exception(std::current_exception());
            std::lock_guard lock(mu_);
            entries_.erase(name);
            throw;
        }
        mine.set_value(result);
        // The entry keeps only a weak reference, so the bytes go with the last
        // job that holds them; waiters already have their own copy of the future.
        std::lock_guard lock(mu_);
        if (!result) {
            entries_.erase(name);
            return nullptr;
        }
        Entry& e = entries_[name];
        e.result = result;
        // The future holds a strong reference to the bytes, so leaving it here would keep them in
        // memory after the last job let go.
        e.pending = {};
        return result;
    }
}

DeflateCache::Result DeflateCache::make(const StreamKey& key, const std::function<Bytes()>& compress,
                                        const StopCheck& stopped) {
    auto fresh = [&]() -> Result {
        const double cpu0 = thread_cpu_s();
        auto made = std::make_shared<const Bytes>(compress());
        const double cpu_s = thread_cpu_s() - cpu0;
        {
            std::lock_guard lock(mu_);
            ++stats_.compressed;
            stats_.compress_cpu_s += cpu_s;
        }
        return made;
    };
    if (!store_) return fresh();
    auto stored = [&]() -> Result {
        if (auto bytes = store_->load(key)) {
            std::lock_guard lock(mu_);
            ++stats_.loaded;
            return std::make_shared<const Bytes>(std::move(*bytes));
        }
        return nullptr;
    };
    if (Result r = stored()) return r;
    Result result;
    // Another process may be making the same stream: wait for it, then read it.
    const bool ran = store_->exclusively(
        key,
        [&] {
            // Looks again inside the exclusive section, since another process may have saved the
            // stream after the first look; only a second miss compresses.
            if ((result = stored())) return;
            result = fresh();
            store_->save(key, *result);
        },
        stopped);
    return ran ? result : nullptr;
}

} // namespace quorben::engine
