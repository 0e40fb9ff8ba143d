#include "workspace/run_folder.h"

#include "engine/deflate_store.h"
#include "engine/secure_paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorben::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "run-";
constexpr std::size_t kRandomDigits = 16;

// The pid of a name "run-<pid>-<16 hex digits>", or 0.
pid_t run_folder_pid(std::string_view name) {
    if (!name.starts_with(kPrefix)) return 0;
    name.remove_prefix(kPrefix.size());
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return 0;
    const std::string_view random = name.substr(dash + 1);
    if (random.size() != kRandomDigits ||
        !std::all_of(random.begin(), random.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return 0;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    if (ec != std::errc() || end != name.data() + dash || pid <= 0) return 0;
    return pid;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

config::FileDescriptor open_folder(const fs::path& folder) {
    return config::open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

} // namespace

std::size_t remove_stale_run_folders(const fs::path& temp_root) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(temp_root, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t pid = run_folder_pid(it->path().filename().string());
        if (pid != 0 && pid != ::getpid() && process_gone(pid)) stale.push_back(it->path());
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

std::size_t sweep_compressed_streams(const fs::path& temp_root) {
    return engine::sweep_deflate_store(temp_root / fs::path(engine::kDeflateStoreFolder).filename());
}

RunFolder RunFolder::create(const fs::path& temp_root) {
    remove_stale_run_folders(temp_root);
    // A process killed while it replaced a key file leaves a temporary copy of
    // a clear key in ./secure: gone with its writer, it is removed here.
    config::remove_stale_temp_files(engine::secure_dir());
    sweep_compressed_streams(temp_root);
    std::error_code ec;
    fs::create_directories(temp_root, ec);
    if (ec) config::throw_file_error(ec.value(), "create", temp_root);
    std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0;; ++attempt) {
        const fs::path path = temp_root / fmt::format("{}{}-{:016x}", kPrefix, ::getpid(), rng());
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
