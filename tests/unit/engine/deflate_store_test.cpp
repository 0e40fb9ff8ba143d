// The store of compressed streams on disk: what it takes back, what it
// recompresses, and what its sweep removes.
#include "engine/codec.h"
#include "engine/deflate_cache.h"
#include "engine/deflate_store.h"
#include "temp_dir.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cctype>
#include <chrono>
#include <functional>

using namespace quorben::engine;
namespace fs = std::filesystem;

namespace {

// Exercises the compressed stream cache when it is backed by a folder. Most tests build a
// repeatable image, derive its key from size and hash, put a file or a lock under the key's file
// name, and then ask a DeflateCache for the stream. The callback passed in does the compressing,
// so counting its calls, or failing inside it, shows whether the stream came from disk. The last
// test calls the sweep directly on files of chosen size and age. Each test has its own temporary
// folder.
std::vector<std::uint8_t> image_bytes(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i / 48 + seed) * 29 ^ (i >> 11));
    return b;
}

struct Corruption {
    // Also the source of the test name, so it has to stay distinct after its punctuation is
    // replaced.
    const char* what;
    // Takes the good stream by value, so a case can edit its copy and return it; the image is
    // there for cases that compress something else.
    std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t> good, const std::vector<std::uint8_t>& image)>
        make;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Corruption. Without it a failing parameter is printed as raw bytes.
void PrintTo(const Corruption& c, std::ostream* os) { *os << c.what; }

class CorruptStoredStream : public ::testing::TestWithParam<Corruption> {};

} // namespace

TEST_P(CorruptStoredStream, IsDetectedAndRecompressed) {
    quorben::test::TempDir dir;
    const auto image = image_bytes(200'000, 3);
    // The key describes the intact image, so the damaged file lies exactly where the cache looks
    // for the good stream.
    const StreamKey key = DeflateCache::key_of(image.size(), sha256_hex(image));
    const auto good = deflate_best(image);
    const fs::path file = dir.path() / key.file_name();
    // Written before the cache is asked, so the cache meets the damage on its first lookup.
    quorben::test::write_file(file, GetParam().make(good, image));

    DeflateCache cache(dir.path());
    int compressions = 0;
    const auto stream = cache.deflated(key, [&] {
        ++compressions;
        return deflate_best(image);
    });
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(*stream, good);
    EXPECT_EQ(compressions, 1);
    // Together with the single compression this shows that the stored file was rejected, not
    // loaded and then replaced.
    EXPECT_EQ(cache.stats().loaded, 0u);
    // The bad file was replaced by the good stream.
    EXPECT_EQ(quorben::test::read_file(file), good);
}

INSTANTIATE_TEST_SUITE_P(Corruptions, CorruptStoredStream,
                         ::testing::Values(Corruption{"empty",
                                                      [](auto, const auto&) { return std::vector<std::uint8_t>{}; }},
                                           Corruption{"truncated",
                                                      [](auto good, const auto&) {
                                                          good.resize(good.size() - 7);
                                                          return good;
                                                      }},
                                           Corruption{"one bit flipped in the middle",
                                                      [](auto good, const auto&) {
                                                          good[good.size() / 2] ^= 0x10;
                                                          return good;
                                                      }},
                                           Corruption{"trailing bytes after the stream",
                                                      [](auto good, const auto&) {
                                                          // The stream before the extra byte is complete and
                                                          // decodes to the right image, so only a check for
                                                          // leftover input can catch this.
                                                          good.push_back(0);
                                                          return good;
                                                      }},
                                           Corruption{"the stream of another image",
                                                      [](auto, const auto& image) {
                                                          auto other = image;
                                                          // A well-formed stream of the right length, 200,000
                                                          // bytes, with one bit changed: neither a decoding
                                                          // error nor the size gives it away, only the
                                                          // content.
                                                          other[100] ^= 1;
                                                          return deflate_best(other);
                                                      }},
                                           Corruption{"a shorter image's stream",
                                                      [](auto, const auto& image) {
                                                          // Decodes without error, but to 199,996 bytes
                                                          // instead of 200,000.
                                                          return deflate_best(std::span(image).first(image.size() - 4));
                                                      }}),
                         [](const ::testing::TestParamInfo<Corruption>& case_info) {
                             // Test names allow only letters, digits and underscores, so "a
                             // shorter image's stream" becomes a_shorter_image_s_stream.
                             std::string name;
                             for (const char* c = case_info.param.what; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(DeflateStore, GoodStreamIsTakenBackWithoutCompressing) {
    quorben::test::TempDir dir;
    const auto image = image_bytes(150'000, 4);
    const StreamKey key = DeflateCache::key_of(image.size(), sha256_hex(image));
    {
        // The inner scope destroys the first cache before the second one is built, so nothing held
        // in memory can serve the second request.
        DeflateCache first(dir.path());
        ASSERT_NE(first.deflated(key, [&] { return deflate_best(image); }), nullptr);
        EXPECT_EQ(first.stats().compressed, 1u);
    }
    DeflateCache second(dir.path()); // another process, in effect
    const auto stream = second.deflated(key, []() -> DeflateCache::Bytes {
        ADD_FAILURE() << "compressed although the stream was stored";
        return {};
    });
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(*stream, deflate_best(image));
    EXPECT_EQ(second.stats().loaded, 1u);
    EXPECT_EQ(second.stats().compressed, 0u);
    // Keyed by the level too: another level is another stream.
    StreamKey other_level = key;
    // Same image and hash, so only the level can make the file names differ.
    other_level.level = kDeflateBestLevel - 1;
    EXPECT_NE(other_level.file_name(), key.file_name());
}

TEST(DeflateStore, WaitForAnotherProcessEndsAtAStop) {
    quorben::test::TempDir dir;
    const auto image = image_bytes(4096, 5);
    const StreamKey key = DeflateCache::key_of(image.size(), sha256_hex(image));
    // Another process holds the key's lock (it compresses the same image).
    quorben::config::FileDescriptor held =
        quorben::config::open_file(dir.path() / (key.file_name() + ".lock"), O_RDWR | O_CREAT);
    // flock belongs to the open file description, so this separately opened descriptor conflicts
    // with the cache's own even inside one process. LOCK_NB makes the setup fail at once instead
    // of hanging.
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    DeflateCache cache(dir.path());
    int asked = 0;
    // The last argument is the stop question asked during the wait. It answers false three times
    // and true on the fourth call, when asked reaches 4; the wait then ends with a null stream.
    const auto stream = cache.deflated(
        key, []() -> DeflateCache::Bytes { throw std::logic_error("must not compress under another's lock"); },
        [&] { return ++asked > 3; });
    EXPECT_EQ(stream, nullptr);
    EXPECT_GT(asked, 3);
    // The stop gave the key back: once the other process is done, a later
    // job compresses it.
    held.reset();
    EXPECT_EQ(*cache.deflated(image), deflate_best(image));
}

TEST(DeflateStore, SweepRemovesUnusedStreamsAndKeepsTheFolderWithinItsSize) {
    quorben::test::TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    auto stream_file = [&](const std::string& name, std::size_t size, std::chrono::hours age) {
        const fs::path p = dir.path() / name;
        quorben::test::write_file(p, std::vector<std::uint8_t>(size, 1));
        // Has to follow the write, which would otherwise set the time back to the present.
        fs::last_write_time(p, now - age);
        return p;
    };
    const fs::path old = stream_file("a-12.z", 1000, std::chrono::hours(24 * 8));
    const fs::path oldest_kept = stream_file("b-12.z", 3000, std::chrono::hours(48));
    const fs::path recent = stream_file("c-12.z", 3000, std::chrono::hours(1));
    const fs::path newest = stream_file("d-12.z", 3000, std::chrono::hours(0));
    // Far older than the age limit, so only its name can spare it.
    const fs::path other = stream_file("notes.txt", 10, std::chrono::hours(24 * 30));
    const fs::path free_lock = stream_file("e-12.z.lock", 0, std::chrono::hours(0));
    const fs::path held_lock = stream_file("f-12.z.lock", 0, std::chrono::hours(0));
    // Must stay open until after the sweep, since closing it would drop the lock and make this
    // file like the free one.
    const quorben::config::FileDescriptor held = quorben::config::open_file(held_lock, O_RDWR);
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

    StoreLimits limits;
    // Once the file over a week old is gone, 9000 bytes of streams remain. Removing the oldest of
    // them leaves 6000, which fits in 6500, so the sweep stops there. The free lock file makes the
    // third removal.
    limits.max_bytes = 6500;
    EXPECT_EQ(sweep_deflate_store(dir.path(), limits), 3u);
    EXPECT_FALSE(fs::exists(old));         // unused for more than a week
    EXPECT_FALSE(fs::exists(oldest_kept)); // least recently used, over the size
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(newest));
    EXPECT_TRUE(fs::exists(other)); // not ours
    EXPECT_FALSE(fs::exists(free_lock));
    EXPECT_TRUE(fs::exists(held_lock)); // a process waits on it
    // A folder that doesn't exist counts as nothing to remove, not as an error.
    EXPECT_EQ(sweep_deflate_store(dir.path() / "missing"), 0u);
}
