#include "engine/deflate_cache.h"

#include "engine/codec.h"

#include <fmt/format.h>

namespace quorben::engine {

DeflateCache& DeflateCache::shared() {
    static DeflateCache cache;
    return cache;
}

std::shared_ptr<const DeflateCache::Bytes> DeflateCache::deflated(std::span<const std::uint8_t> raw) {
    const std::string key = fmt::format("{}:{}", raw.size(), sha256_hex(raw));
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
        result = std::make_shared<const Bytes>(deflate_level9(raw));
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
