// Compressed streams kept on disk between runs, below the working folder
// (dl_temp/deflate/<SHA-256>-<level>.z). A line that starts one quorben-cli
// per chip compresses an image once, for its first chip; every later chip
// reads the stream back. A stream is used only when it inflates to exactly
// the image it is named after (size and SHA-256), so a truncated, corrupt or
// foreign file is recompressed, never sent to a chip.
#pragma once

#include "config/file_io.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorben::engine {

inline constexpr std::string_view kDeflateStoreFolder = "dl_temp/deflate";

// What names a stream: the raw image and the compression level.
struct StreamKey {
    std::string sha256; // of the raw (padded) image, 64 lower-case hex digits
    std::uint64_t raw_size = 0;
    int level = 0;
    // "<sha256>-<level>.z"
    std::string file_name() const;
};

class DeflateStore {
public:
    using Bytes = std::vector<std::uint8_t>;

    explicit DeflateStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path path_of(const StreamKey& key) const { return folder_ / key.file_name(); }

    // The stored stream of `key` when it inflates to exactly that image;
    // nullopt when there is none or it does not (the bad file is removed).
    // A hit marks the file as used, for the sweep. Never throws.
    std::optional<Bytes> load(const StreamKey& key) const;
    // Stores a stream atomically (temporary file + rename). A folder that
    // cannot be written only costs the next run its compression: never throws.
    bool save(const StreamKey& key, const Bytes& stream) const;

    // Runs `make` under a lock of `key` shared with other processes, so that
    // processes starting together on one image compress it once: the others
    // wait and then find it stored. Waits while `stopped` is false; returns
    // false when the wait was given up for a stop (make not run).
    bool exclusively(const StreamKey& key, const std::function<void()>& make,
                     const std::function<bool()>& stopped) const;

private:
    std::filesystem::path folder_;
};

// Whether `stream` inflates to exactly `key`'s image, nothing after its end.
bool stream_matches(const std::vector<std::uint8_t>& stream, const StreamKey& key);

struct StoreLimits {
    std::chrono::hours max_unused{24 * 7};          // a stream unused this long goes
    std::uint64_t max_bytes = 512ull * 1024 * 1024; // beyond this the least recently used go
};

// Removes streams unused for longer than the limit, then the least recently
// used ones while the folder holds more than its size limit, and temporary
// and lock files that no process holds. Never throws; returns the number of
// files removed.
std::size_t sweep_deflate_store(const std::filesystem::path& folder, const StoreLimits& limits = {});

} // namespace quorben::engine
