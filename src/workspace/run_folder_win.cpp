// The run folder on Windows: a folder cannot be opened and locked as on
// Linux, so the claim is a lock file inside it, held open and locked with
// LockFileEx while the run lives.
#include "workspace/run_folder.h"

#include "config/file_io.h"
#include "workspace/run_folder_name.h"

#include <random>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace quorben::workspace {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kLockName = L".run-lock";

bool lock_whole(HANDLE h) {
    OVERLAPPED ov{};
    return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0;
}

// Opens (creating) the folder's lock file and locks it; invalid when another
// process holds it.
config::FileDescriptor open_locked(const fs::path& folder) {
    const fs::path lock = folder / kLockName;
    HANDLE h = ::CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    if (!lock_whole(h)) {
        ::CloseHandle(h);
        return {};
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return {};
    }
    return config::FileDescriptor(fd);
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
        config::FileDescriptor held = open_locked(folder);
        if (!held) continue;
        held.reset();
        if (fs::remove_all(folder, ec) > 0 && !ec) ++removed;
    }
    return removed;
}

RunFolder RunFolder::create(const fs::path& temp_root) {
    run_folder_detail::prepare_temp_root(temp_root);
    std::error_code ec;
    std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0;; ++attempt) {
        const fs::path path = temp_root / run_folder_detail::folder_name(::GetCurrentProcessId(), rng());
        if (!fs::create_directory(path, ec)) {
            if (!ec && attempt < 16) continue; // exists
            config::throw_file_error(ec ? ec.value() : EEXIST, "create", path);
        }
        config::FileDescriptor lock = open_locked(path);
        if (!lock) config::throw_file_error(EBUSY, "lock", path);
        return RunFolder(path, std::move(lock));
    }
}

// The lock file is closed first: Windows removes no folder with an open file in it.
RunFolder::~RunFolder() {
    if (!lock_) return; // moved from
    lock_.reset();
    std::error_code ec;
    fs::remove_all(path_, ec);
}

} // namespace quorben::workspace
