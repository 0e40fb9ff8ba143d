// The temporary folder of one run: dl_temp/run-<pid>-<random>. Working copies
// of every port of this process live below it, so two processes that share a
// working directory never read or delete each other's copies. The folder is
// removed when its owner goes; the folders of killed processes are swept by
// the next run.
#pragma once

#include "config/file_io.h"

#include <filesystem>

namespace quorben::workspace {

inline constexpr std::string_view kTempRoot = "dl_temp";

class RunFolder {
public:
    // Sweeps stale run folders below `temp_root` and the temporary files that
    // killed processes left in ./secure (key files replaced midway), then makes a new one and
    // holds its lock. Throws config::FileError when it cannot be made.
    [[nodiscard]] static RunFolder create(const std::filesystem::path& temp_root = kTempRoot);

    RunFolder(RunFolder&& other) noexcept = default;
    RunFolder& operator=(RunFolder&&) = delete;
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    // Removes the folder and everything in it.
    ~RunFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    RunFolder(std::filesystem::path path, config::FileDescriptor lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}

    std::filesystem::path path_;
    config::FileDescriptor lock_; // the folder itself, flock'ed while the run lives
};

// Removes the run folders below `temp_root` whose process is gone and whose
// lock nobody holds (a process in another pid namespace may look gone by its
// pid; its lock tells). Never throws; returns the number removed.
std::size_t remove_stale_run_folders(const std::filesystem::path& temp_root = kTempRoot);

// Sweeps the compressed streams kept below `temp_root` (the engine's
// dl_temp/deflate store): long unused or beyond its size limit, and
// temporary files of killed writers. Never throws; returns the number removed.
std::size_t sweep_compressed_streams(const std::filesystem::path& temp_root = kTempRoot);

} // namespace quorben::workspace
