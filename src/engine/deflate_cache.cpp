#include "engine/deflate_cache.h"

#include "engine/codec.h"

#include <fmt/format.h>

namespace quorben::engine {

DeflateCache& DeflateCache::shared() {
    static DeflateCache cache;
    return cache;
}

std::string DeflateCache::key_of(std::uint64_t size, const std::string& sha256_hex) {
    return fmt::format("{}:{}", size, sha256_hex);
}

std::shared_ptr<const DeflateCache::Bytes> DeflateCache::deflated(std::span<const std::uint8_t> raw) {
    return deflated(key_of(raw.size(), sha256_hex(raw)), [raw] { return deflate_best(raw); });
}

std::shared_ptr<const DeflateCache::Bytes> DeflateCache::deflated(const std::string& key,
                                                                  const std::function<Bytes()>& compress) {
    std::promise<std::shared_ptr<const Bytes>> mine;
    std::shared_future<std::shared_ptr<const Bytes>> theirs;
    {
        std::lock_guard lock(mu_);
        std::erase_if(entries_, [&](const auto& kv) {
            return kv.first != key && !kv.second.pending.valid() && kv.second.result.expired();
        });
        Entry& e = entries_[key];
        if (auto held = e.result.lock()) return held;
        if (e.pending.valid())
            theirs = e.pending;
        else
            e.pending = mine.get_future().share();
    }
    if (theirs.valid()) return theirs.get();

    std::shared_ptr<const Bytes> result;
    try {
        result = std::make_shared<const Bytes>(compress());
    } catch (...) {
        mine.set_exception(std::current_exception());
        std::lock_guard lock(mu_);
        entries_.erase(key);
        throw;
    }
    mine.set_value(result);
    // The entry keeps only a weak reference, so the bytes go with the last job
    // that holds them; waiters already have their own copy of the future.
    std::lock_guard lock(mu_);
    Entry& e = entries_[key];
    e.result = result;
    e.pending = {};
    return result;
}

} // namespace quorben::engine
