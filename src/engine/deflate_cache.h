// Compressed images shared between the jobs of one process and, through the
// store on disk (deflate_store.h), between runs. A factory line writes the
// same images to up to twenty chips at once; compressing them at the highest
// level once instead of once a port keeps the cores free for the ports, and
// memory holds one compressed copy instead of twenty raw ones.
#pragma once

#include "engine/deflate_store.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorben::engine {

class DeflateCache {
public:
    using Bytes = std::vector<std::uint8_t>;
    using StopCheck = std::function<bool()>;

    // Memory only.
    DeflateCache() = default;
    // Backed by the store in `store_folder`.
    explicit DeflateCache(std::filesystem::path store_folder) : store_(std::in_place, std::move(store_folder)) {}

    // The zlib stream of the image that `key` names. Only the first job
    // asking for a key makes it: from the store when it holds the stream,
    // else by running `compress` (and storing the result); jobs asking
    // meanwhile wait for it, and the result is kept in memory only while a
    // job holds it. `compress` reads the image itself, so a job that finds
    // the copy ready never loads the raw image. While it waits (for another
    // job, or another process compressing the same image) `stopped` is asked
    // every few milliseconds: nullptr when it gave up for a stop.
    std::shared_ptr<const Bytes> deflated(const StreamKey& key, const std::function<Bytes()>& compress,
                                          const StopCheck& stopped = {});
    // The same for bytes already in memory.
    std::shared_ptr<const Bytes> deflated(std::span<const std::uint8_t> raw);

    // The key of an image at the level deflate_best compresses with.
    static StreamKey key_of(std::uint64_t size, const std::string& sha256_hex);

    // What the cache did so far, for the log and the benchmarks.
    struct Stats {
        std::uint64_t compressed = 0; // streams made by compressing
        std::uint64_t loaded = 0;     // streams read back from the store
        double compress_cpu_s = 0;    // CPU time of the compressions
    };
    Stats stats() const;

    // The one cache of this process, backed by dl_temp/deflate below the
    // working folder (the folder at the time of each use).
    static DeflateCache& shared();

private:
    using Result = std::shared_ptr<const Bytes>;
    // Makes the stream of `key` for everyone; nullptr when stopped first.
    Result make(const StreamKey& key, const std::function<Bytes()>& compress, const StopCheck& stopped);

    struct Entry {
        std::weak_ptr<const Bytes> result;
        std::shared_future<Result> pending;
    };
    std::optional<DeflateStore> store_;
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
    Stats stats_;
};

} // namespace quorben::engine
