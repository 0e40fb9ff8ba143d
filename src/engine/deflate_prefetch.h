// Compression of a job's images ahead of the write. Started as the job
// starts, it compresses on a thread of its own while the job resets, syncs,
// uploads the stub and identifies the flash; the write step then asks the
// shared cache for the same streams and waits only for what is not done yet.
#pragma once

#include "engine/deflate_cache.h"
#include "engine/image_source.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorben::engine {

// The shared stream of bytes [start, start + length) of `image`, as the
// write step sends them: the whole image keyed by its SHA-256
// (`image_sha256`), a part of it (the write's held-back first sector and
// what follows it) by the SHA-256 of its own bytes. nullptr after a stop.
std::shared_ptr<const DeflateCache::Bytes> deflated_piece(DeflateCache& cache, const ImageSource& image,
                                                          const std::string& image_sha256, std::uint64_t start,
                                                          std::uint64_t length, const DeflateCache::StopCheck& stopped);

struct PrefetchImage {
    std::string path;
    std::uint32_t offset = 0; // in flash
};

class DeflatePrefetch {
public:
    // Compresses the images (largest piece first) into `cache`, cut into the
    // pieces the write step will send when no image is already in place
    // (write_plan.h, sectors of `sector_size`). An image that cannot be read
    // is left to the write step, which reports it.
    DeflatePrefetch(DeflateCache& cache, std::vector<PrefetchImage> images, std::uint32_t sector_size);
    DeflatePrefetch(const DeflatePrefetch&) = delete;
    DeflatePrefetch& operator=(const DeflatePrefetch&) = delete;
    // Waits for the image being compressed (a compression cannot be cut
    // short); starts no other.
    ~DeflatePrefetch();

    // The job is over: no further image is begun, and the streams made are
    // no longer held for it (the cache keeps them while another job does).
    void finish();

private:
    void run(DeflateCache& cache, std::vector<PrefetchImage> images, std::uint32_t sector_size);

    std::atomic<bool> finished_{false};
    std::mutex mu_;
    std::vector<std::shared_ptr<const DeflateCache::Bytes>> held_;
    std::thread thread_;
};

} // namespace quorben::engine
