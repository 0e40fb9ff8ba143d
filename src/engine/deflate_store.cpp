/*
 * Keeps zlib streams as files named after image hash and level, and checks each one by inflating
 * it before handing it out. A caller runs its load, compression and save inside exclusively, which
 * uses one lock file per key to keep processes apart. The object holds just the folder path; the
 * shared state is on disk. A load or save that fails answers nullopt or false, so the job can go
 * on by compressing. The sweep works on the same folder by file suffix and last write time, which
 * load renews on a hit.
 */
#include "engine/deflate_store.h"

#include "link/checksums.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#endif

#ifdef _WIN32
// The two flock(2) calls below, on LockFileEx: an exclusive lock on the lock
// file's first byte, tried without waiting. Like flock's, it goes with the
// handle when the file is closed.
namespace {
constexpr int LOCK_EX = 2;
constexpr int LOCK_NB = 4;
int flock(int fd, int /*operation: always LOCK_EX | LOCK_NB here*/) {
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    OVERLAPPED at{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
    // The two codes steer exclusively: EWOULDBLOCK makes it poll again, EIO makes it stop waiting
    // and go on without the lock.
    errno = ::GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EIO;
    return -1;
}
} // namespace
#endif

namespace quorben::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStreamSuffix = ".z";
constexpr std::string_view kLockSuffix = ".lock";
constexpr auto kLockPoll = 20ms;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Frees zlib's internal state, not the z_stream itself, which lives on the stack of
// stream_matches.
struct InflateEnd {
    void operator()(z_stream* zs) const { inflateEnd(zs); }
};

} // namespace

std::string StreamKey::file_name() const { return fmt::format("{}-{}{}", sha256, level, kStreamSuffix); }

// Inflates in pieces of 64 KiB and hashes each, so the raw image is never whole in memory. For a
// raw_size of 100000 the rounds give 65536 and then 34464 bytes.
bool stream_matches(const std::vector<std::uint8_t>& stream, const StreamKey& key) {
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return false;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    // Made only after inflateInit succeeded, and declared after zs, so inflateEnd runs on every
    // return below while zs still exists.
    const std::unique_ptr<z_stream, InflateEnd> end(&zs);
    zs.next_in = const_cast<Bytef*>(stream.data());
    zs.avail_in = static_cast<uInt>(stream.size());
    std::array<std::uint8_t, 64 * 1024> out{};
    std::uint64_t produced = 0;
    for (;;) {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t n = out.size() - zs.avail_out;
        produced += n;
        // Tested in each round, so a stream that inflates to far more than the image is dropped at
        // most one buffer past raw_size.
        if (produced > key.raw_size) return false;
        if (n > 0 && EVP_DigestUpdate(md.get(), out.data(), n) != 1) return false;
        if (rc == Z_STREAM_END) break;
        // A truncated stream stops making progress before its end.
        if (rc != Z_OK || (n == 0 && zs.avail_in == 0)) return false;
    }
    // Input left after the stream's end means something was appended to the file; the hash alone
    // would not show it.
    if (zs.avail_in != 0 || produced != key.raw_size) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return false;
    // Compared as text, so key.sha256 must use the same letter case as to_hex.
    return zantool::to_hex(std::span<const std::uint8_t>(digest, len)) == key.sha256;
}

std::optional<DeflateStore::Bytes> DeflateStore::load(const StreamKey& key) const {
    try {
        const fs::path path = path_of(key);
        auto read = config::read_file<Bytes>(path, config::kMaxImageFileBytes);
        if (!read.ok()) return std::nullopt;
        // Removing the bad file lets the next load miss at once instead of inflating it again, and
        // clears the name for a new save.
        if (!stream_matches(read.content, key)) {
            std::error_code ec;
            fs::remove(path, ec);
            return std::nullopt;
        }
        // The sweep keeps what is used: a hit renews the file's time.
#ifdef _WIN32
        if (HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
            h != INVALID_HANDLE_VALUE) {
            FILETIME now{};
            ::GetSystemTimeAsFileTime(&now);
            ::SetFileTime(h, nullptr, &now, &now);
            ::CloseHandle(h);
        }
#else
        ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
#endif
        // A member of a local is not moved implicitly on return; without the move the whole stream
        // would be copied.
        return std::move(read.content);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool DeflateStore::save(const StreamKey& key, const Bytes& stream) const {
    try {
        std::error_code ec;
        fs::create_directories(folder_, ec);
        if (ec) return false;
        // Rebuilt whenever it is lost, and checked at every read: no flush.
        config::replace_file(path_of(key), stream, config::FileMode::exactly(0644), config::Durability::Scratch);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool DeflateStore::exclusively(const StreamKey& key, const std::function<void()>& make,
                               const std::function<bool()>& stopped) const {
    // Declared outside the try block so that the lock is still held while make runs. It stays
    // empty when the open fails, and the loop below is then skipped.
    config::FileDescriptor lock;
    try {
        std::error_code ec;
        fs::create_directories(folder_, ec);
        lock = config::open_file(folder_ / (key.file_name() + std::string(kLockSuffix)), O_RDWR | O_CREAT, 0644);
    } catch (const config::FileError&) {
        // No lock to be had (a read-only folder): compress without one.
    }
    while (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means another holder and EINTR a signal, and both try again. Any other error
        // means locking does not work here, so make runs unlocked: the cost is a repeated
        // compression.
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        // Asked only after a failed try: when the lock is free, make runs even if a stop has
        // already come. An empty stopped waits without limit.
        if (stopped && stopped()) return false;
        std::this_thread::sleep_for(kLockPoll);
    }
    // Nothing here looks into the store, so make itself has to call load again before it
    // compresses; otherwise each waiting process would repeat the work.
    make();
    return true;
}

std::size_t sweep_deflate_store(const fs::path& folder, const StoreLimits& limits) {
    std::size_t removed = config::remove_stale_temp_files(folder);
    struct Stream {
        fs::path path;
        fs::file_time_type used;
        std::uint64_t size;
    };
    std::vector<Stream> streams;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    // The increment takes an error code because ++ would throw. An error ends the walk, and the
    // streams gathered so far still go through the size limit.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        const std::string name = it->path().filename().string();
        if (name.ends_with(kLockSuffix)) {
            // A lock file nobody holds; one a process waits on stays.
            try {
                const config::FileDescriptor fd = config::open_file(it->path(), O_RDONLY);
                if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && fs::remove(it->path(), fe)) ++removed;
            } catch (const config::FileError&) {}
            continue;
        }
        // Lock files end in \".z.lock\" and were dealt with above; files with other endings are
        // left alone and do not count towards the size.
        if (!name.ends_with(kStreamSuffix)) continue;
        const auto used = it->last_write_time(fe);
        const auto size = it->file_size(fe);
        if (fe) continue;
        // Age is judged first, so expired streams do not enter the total below. The default limit
        // is 24 * 7 = 168 hours, and a stream of exactly that age stays.
        if (now - used > limits.max_unused) {
            if (fs::remove(it->path(), fe)) ++removed;
            continue;
        }
        streams.push_back({it->path(), used, size});
    }
    // Oldest use first, so the loop below can remove from the front and stop as soon as the rest
    // fits.
    std::sort(streams.begin(), streams.end(), [](const Stream& a, const Stream& b) { return a.used < b.used; });
    std::uint64_t total = 0;
    for (const Stream& s : streams) total += s.size;
    for (const Stream& s : streams) {
        // With the default 512 MiB and three streams of 200 MiB, the total of 600 loses the oldest
        // one, and at 400 the loop ends.
        if (total <= limits.max_bytes) break;
        std::error_code fe;
        if (fs::remove(s.path, fe)) ++removed;
        total -= s.size;
    }
    return removed;
}

} // namespace quorben::engine
