#include "engine/deflate_prefetch.h"

#include "engine/codec.h"
#include "engine/image_source.h"

#include <algorithm>

namespace quorben::engine {

DeflatePrefetch::DeflatePrefetch(DeflateCache& cache, std::vector<std::string> paths)
    : thread_([this, &cache, paths = std::move(paths)]() mutable { run(cache, std::move(paths)); }) {}

DeflatePrefetch::~DeflatePrefetch() {
    finish();
    thread_.join();
}

void DeflatePrefetch::finish() {
    finished_.store(true, std::memory_order_release);
    std::lock_guard lock(mu_);
    held_.clear();
}

void DeflatePrefetch::run(DeflateCache& cache, std::vector<std::string> paths) {
    std::vector<ImageSource> images;
    for (const std::string& path : paths) {
        try {
            images.emplace_back(path);
        } catch (const std::exception&) {
            // The write step opens it again and says what is wrong.
        }
    }
    // The largest image is the one the write would wait for longest.
    std::stable_sort(images.begin(), images.end(),
                     [](const ImageSource& a, const ImageSource& b) { return a.size() > b.size(); });
    const auto finished = [this] { return finished_.load(std::memory_order_acquire); };
    for (const ImageSource& source : images) {
        if (finished()) return;
        try {
            const auto key = DeflateCache::key_of(source.size(), source.digests().sha256);
            auto stream = cache.deflated(
                key, [&source] { return deflate_best(source.read_all()); }, finished);
            std::lock_guard lock(mu_);
            if (stream && !finished()) held_.push_back(std::move(stream));
        } catch (const std::exception&) {
            // Read or compression failures show again in the write step.
        }
    }
}

} // namespace quorben::engine
