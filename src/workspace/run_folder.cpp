#include "workspace/run_folder.h"

#include "config/file_io.h"
#include "workspace/run_folder_name.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorben::workspace {

namespace fs = std::filesystem;

namespace {

config::FileDescriptor open_folder(const fs::path& folder) {
    return config::open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

} // namespace

std::size_t remove_stale_run_folders(const fs::path& temp_root) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(temp_root, ec), end; !ec && it != end; it.increment(ec)) {
        if (config::process_ended(run_folder_detail::folder_pid(it->path().filename().string())))
            stale.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const fs::path& folder : stale) {
        try {
            const config::FileDescriptor held = open_folder(folder);
            struct stat st {};
            if (::fstat(held.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
            if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
            if (fs::remove_all(folder, ec) > 0 && !ec) ++removed;
        } catch (const config::FileError&) {
            // Gone meanwhile, or not ours to open: left alone.
        }
    }
    return removed;
}

RunFolder RunFolder::create(const fs::path& temp_root) {
    run_folder_detail::prepare_temp_root(temp_root);
    std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0;; ++attempt) {
        const fs::path path = temp_root / run_folder_detail::folder_name(static_cast<std::uint64_t>(::getpid()), rng());
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST && attempt < 16) continue;
            config::throw_file_error(errno, "create", path);
        }
        // A sweep by another process skips the folder while our pid lives,
        // so the lock cannot be lost between the mkdir and the flock.
        config::FileDescriptor lock = open_folder(path);
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) config::throw_file_error(errno, "lock", path);
        return RunFolder(path, std::move(lock));
    }
}

RunFolder::~RunFolder() {
    if (!lock_) return; // moved from
    std::error_code ec;
    fs::remove_all(path_, ec);
}

} // namespace quorben::workspace
