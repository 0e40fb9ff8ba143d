// Compression of a job's images ahead of the write. Started as the job
// starts, it compresses on a thread of its own while the job resets, syncs,
// uploads the stub and identifies the flash; the write step then asks the
// shared cache for the same streams and waits only for what is not done yet.
#pragma once

#include "engine/deflate_cache.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorben::engine {

class DeflatePrefetch {
public:
    // Compresses the images at `paths` (largest first) into `cache`. An image
    // that cannot be read is left to the write step, which reports it.
    DeflatePrefetch(DeflateCache& cache, std::vector<std::string> paths);
    DeflatePrefetch(const DeflatePrefetch&) = delete;
    DeflatePrefetch& operator=(const DeflatePrefetch&) = delete;
    // Waits for the image being compressed (a compression cannot be cut
    // short); starts no other.
    ~DeflatePrefetch();

    // The job is over: no further image is begun, and the streams made are
    // no longer held for it (the cache keeps them while another job does).
    void finish();

private:
    void run(DeflateCache& cache, std::vector<std::string> paths);

    std::atomic<bool> finished_{false};
    std::mutex mu_;
    std::vector<std::shared_ptr<const DeflateCache::Bytes>> held_;
    std::thread thread_;
};

} // namespace quorben::engine
