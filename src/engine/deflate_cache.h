// Compressed images shared between the jobs of one process. A factory line
// writes the same images to up to twenty chips at once; deflating them at
// level 9 once instead of once a port keeps the cores free for the ports.
#pragma once

#include <cstdint>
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

    // The zlib stream (level 9) of `raw`. Jobs asking for the same bytes at
    // the same time share one result; it is kept only while a job holds it.
    std::shared_ptr<const Bytes> deflated(std::span<const std::uint8_t> raw);

    // The one cache of this process.
    static DeflateCache& shared();

private:
    struct Entry {
        std::weak_ptr<const Bytes> result;
        std::shared_future<std::shared_ptr<const Bytes>> pending;
    };
    std::mutex mu_;
    std::map<std::string, Entry> entries_; // by SHA-256 of the raw bytes and their size
};

} // namespace quorben::engine
