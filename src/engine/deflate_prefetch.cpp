/*
 * Compresses images on a background thread so that their streams are in the cache by the time they
 * are asked for. run() opens the images, cuts them up with plan_writes() and passes the pieces to
 * deflated_piece(), keeping the results in held_ because the cache has only weak references to
 * finished streams. finish() stops further pieces and drops those references; the destructor calls
 * it and then joins. The cache is used by reference and must outlive the thread.
 */
#include "engine/deflate_prefetch.h"

#include "engine/codec.h"
#include "engine/image_source.h"
#include "engine/write_plan.h"

#include <algorithm>

namespace quorben::engine {

std::shared_ptr<const DeflateCache::Bytes> deflated_piece(DeflateCache& cache, const ImageSource& image,
                                                          const std::string& image_sha256, std::uint64_t start,
                                                          std::uint64_t length,
                                                          const DeflateCache::StopCheck& stopped) {
    if (start == 0 && length == image.size())
        return cache.deflated(
            DeflateCache::key_of(image.size(), image_sha256), [&image] { return deflate_best(image.read_all()); },
            stopped);
    // The key comes from the part's own bytes, so equal parts of different images share one
    // stream.
    return cache.deflated(
        DeflateCache::key_of(length, image.sha256_of(start, length)),
        [&image, start, length] {
            DeflateCache::Bytes raw(static_cast<std::size_t>(length));
            image.read(start, raw);
            return deflate_best(raw);
        },
        stopped);
}

// thread_ is the last member declared, so the flag, the mutex and held_ exist before run() can
// touch them.
DeflatePrefetch::DeflatePrefetch(DeflateCache& cache, std::vector<PrefetchImage> images, std::uint32_t sector_size)
    : thread_([this, &cache, images = std::move(images), sector_size]() mutable {
          run(cache, std::move(images), sector_size);
      }) {}

DeflatePrefetch::~DeflatePrefetch() {
    finish();
    thread_.join();
}

void DeflatePrefetch::finish() {
    // Set before the lock is taken: run() tests the flag under the same mutex before adding a
    // stream, so a late one is either cleared here or never added.
    finished_.store(true, std::memory_order_release);
    std::lock_guard lock(mu_);
    held_.clear();
}

void DeflatePrefetch::run(DeflateCache& cache, std::vector<PrefetchImage> list, std::uint32_t sector_size) {
    std::vector<ImageSource> images;
    std::vector<PlannedImage> planned;
    for (const PrefetchImage& image : list) {
        try {
            images.emplace_back(image.path);
            // Reached only when the image opened, which keeps the indices of images and planned in
            // step after a skipped one.
            planned.push_back({image.offset, images.back().size(), false});
        } catch (const std::exception&) {
            // The write step opens it again and says what is wrong.
        }
    }
    // The write step sorts its images by offset; so does the plan.
    std::vector<std::size_t> by_offset(images.size());
    for (std::size_t i = 0; i < by_offset.size(); ++i) by_offset[i] = i;
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [&](std::size_t a, std::size_t b) { return planned[a].offset < planned[b].offset; });
    std::vector<PlannedImage> sorted;
    for (const std::size_t i : by_offset) sorted.push_back(planned[i]);
    const WritePlan plan = plan_writes(sorted, sector_size);
    std::vector<WritePiece> pieces = plan.pieces;
    if (plan.held_back) pieces.push_back(*plan.held_back);
    // Turns positions in the sorted list back into indices of images. With offsets 0x10000 and 0,
    // by_offset is {1, 0}, so a piece of sorted image 0 belongs to images[1].
    for (WritePiece& piece : pieces) piece.image = by_offset[piece.image];
    // The largest piece is the one the write would wait for longest.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const WritePiece& a, const WritePiece& b) { return a.length > b.length; });

    const auto finished = [this] { return finished_.load(std::memory_order_acquire); };
    std::vector<std::string> sha256s(images.size());
    for (const WritePiece& piece : pieces) {
        if (finished()) return;
        try {
            const ImageSource& source = images[piece.image];
            const bool whole = piece.start == 0 && piece.length == source.size();
            // Hashed at most once per image, and only for a whole piece, as deflated_piece()
            // ignores this digest for a part.
            if (whole && sha256s[piece.image].empty()) sha256s[piece.image] = source.digests().sha256;
            auto stream = deflated_piece(cache, source, sha256s[piece.image], piece.start, piece.length, finished);
            std::lock_guard lock(mu_);
            if (stream && !finished()) held_.push_back(std::move(stream));
        } catch (const std::exception&) {
            // Read or compression failures show again in the write step.
        }
    }
}

} // namespace quorben::engine
