// Key files and the compression store on Windows: a removed key leaves no
// file and refuses what is not one; the store's lock files keep a second
// process waiting (LockFileEx, not flock) and a hit renews a stream's time.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "config/file_io.h"
#include "engine/deflate_store.h"
#include "link/checksums.h"
#include "link/secure/secret_file.h"
#include "link/secure/secure_error.h"

namespace fs = std::filesystem;
using namespace quorben;

namespace {

// Owns one folder for the length of a test. The tests declare it first, so it is destroyed last,
// after the store and the lock handle made later; Windows does not let a file go while a handle
// without delete sharing is open on it.
class TempFolder {
public:
    TempFolder() {
        path_ =
            fs::temp_directory_path() / fs::path(L"quorben-win-secrets-" + std::to_wstring(::GetCurrentProcessId()) +
                                                 L"-" + std::to_wstring(::GetTickCount64()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, since
        // an exception leaving a destructor would end the test program.
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const fs::path& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Stored {
    engine::StreamKey key;
    engine::DeflateStore::Bytes stream;
};

// compressBound() gives the worst-case size for the buffer; compress2() then lowers size to the
// bytes really written, and the resize cuts the rest.
Stored compressed(const std::vector<std::uint8_t>& image) {
    uLongf size = compressBound(static_cast<uLong>(image.size()));
    engine::DeflateStore::Bytes stream(size);
    EXPECT_EQ(compress2(stream.data(), &size, image.data(), static_cast<uLong>(image.size()), 6), Z_OK);
    stream.resize(size);
    // The key is built from the raw image, not the stream: its hash, its length and the level,
    // which has to be the 6 passed to compress2() above.
    return {engine::StreamKey{zantool::sha256_hex(image), image.size(), 6}, stream};
}

} // namespace

TEST(WinSecretFile, RemovedKeyIsGoneAndAMissingOneIsNoError) {
    TempFolder dir;
    const fs::path key = dir / "chip.key";
    const std::vector<std::uint8_t> bytes(5000, 0xA5);
    zansecure::write_secret_file(key, bytes);
    EXPECT_EQ(zansecure::read_secret_file(key).size(), bytes.size());
    zansecure::remove_secret_file(key);
    EXPECT_FALSE(fs::exists(key));
    EXPECT_NO_THROW(zansecure::remove_secret_file(key));
}

TEST(WinSecretFile, AFolderInPlaceOfAKeyIsRefusedAndKept) {
    TempFolder dir;
    fs::create_directories(dir / "chip.key");
    EXPECT_THROW(zansecure::remove_secret_file(dir / "chip.key"), zansecure::SecureError);
    // The folder is empty, so a plain filesystem remove would have deleted it; this shows the
    // refusal came first.
    EXPECT_TRUE(fs::is_directory(dir / "chip.key"));
}

TEST(WinDeflateStore, AHeldLockKeepsMakeWaitingUntilItIsFreed) {
    TempFolder dir;
    const engine::DeflateStore store(dir.path());
    const engine::StreamKey key = compressed(std::vector<std::uint8_t>(3000, 7)).key;
    // Another process's hold, as the store itself takes it.
    const config::FileDescriptor held = config::open_file(dir / (key.file_name() + ".lock"), O_RDWR | O_CREAT, 0644);
    OVERLAPPED at{};
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(held.get()));
    // Locks one byte at offset 0, the offset held in the zeroed OVERLAPPED. Windows ties such a
    // lock to the handle, so this test can stand in for another process. Failing at once keeps a
    // taken lock from hanging the test.
    ASSERT_TRUE(::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
    int polls = 0;
    bool made = false;
    // The last callback answers whether to give up: false for polls 1 to 5, true at the sixth, so
    // the call returns false with the work not run.
    EXPECT_FALSE(store.exclusively(
        key, [&] { made = true; }, [&] { return ++polls > 5; }));
    EXPECT_FALSE(made);
    EXPECT_GT(polls, 5);
    // The range must equal the locked one, offset 0 and length 1, or the unlock fails.
    ASSERT_TRUE(::UnlockFileEx(h, 0, 1, 0, &at));
    EXPECT_TRUE(store.exclusively(
        key, [&] { made = true; }, [] { return false; }));
    EXPECT_TRUE(made);
}

TEST(WinDeflateStore, AHitRenewsTheStreamsTime) {
    TempFolder dir;
    const engine::DeflateStore store(dir.path());
    const Stored s = compressed(std::vector<std::uint8_t>(3000, 9));
    ASSERT_TRUE(store.save(s.key, s.stream));
    const fs::path file = store.path_of(s.key);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(file, old);
    ASSERT_TRUE(store.load(s.key).has_value());
    // The stream was set 30 days back; a time more than 29 days later than that can only come from
    // load().
    EXPECT_GT(fs::last_write_time(file), old + std::chrono::hours(24 * 29));
    // Renewed, the stream outlives a sweep of streams unused for a week.
    engine::sweep_deflate_store(dir.path());
    EXPECT_TRUE(fs::exists(file));
}
