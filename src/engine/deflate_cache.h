// Compressed images shared between the jobs of one process. A factory line
// writes the same images to up to twenty chips at once; compressing them at
// the highest level once instead of once a port keeps the cores free for the
// ports, and memory holds one compressed copy instead of twenty raw ones.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace quorben::engine {

class DeflateCache {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The zlib stream of the image that `key` names (its digest and size, see
    // key_of). Only the first job asking for a key runs `compress`; jobs
    // asking meanwhile wait for its result, and the result is kept only while
    // a job holds it. `compress` reads the image itself, so a job that finds
    // the copy ready never loads the raw image.
    std::shared_ptr<const Bytes> deflated(const std::string& key, const std::function<Bytes()>& compress);
    // The same for bytes already in memory.
    std::shared_ptr<const Bytes> deflated(std::span<const std::uint8_t> raw);

    // "<size>:<SHA-256>": the key of an image.
    static std::string key_of(std::uint64_t size, const std::string& sha256_hex);

    // The one cache of this process.
    static DeflateCache& shared();

private:
    struct Entry {
        std::weak_ptr<const Bytes> result;
        std::shared_future<std::shared_ptr<const Bytes>> pending;
    };
    std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

} // namespace quorben::engine
