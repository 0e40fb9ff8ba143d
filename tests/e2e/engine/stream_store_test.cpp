// Compressed streams kept below the working folder, and the progress of a
// write, end to end: the engine and the real link library against
// quorben-vchip on a pseudo-terminal.
#include "e2e_fixture.h"

#include "engine/codec.h"
#include "engine/deflate_cache.h"

using namespace quorben::engine;
using namespace std::chrono_literals;
using quorben::engine::testing::EngineE2E;
using quorben::test::read_file;

namespace {

class StreamStore : public EngineE2E {
protected:
    // One download job of `list` on a fresh chip in `state`; the chip's whole flash afterwards.
    std::vector<std::uint8_t> download_into(const std::string& state, const DownloadList& list) {
        auto chip = start_chip({"--no-pace"}, state);
        ZAN7100Downloader engine("COM6", 115200, "spi", "ZAN7100", 1);
        EXPECT_TRUE(run_job(engine, chip->port(), list, JobOptions{})) << engine.log_history();
        EXPECT_EQ(engine.state(), ZAN_DL_FINISH) << engine.log_history();
        chip->stop();
        return read_file(dir_.path() / state / "flash.bin");
    }

    // The stored stream of bytes [start, start + length) of an image (all of
    // it by default). The lowest image goes to the chip in two pieces, its
    // first sector last, so its two streams are stored apart.
    std::filesystem::path stored_stream(const std::string& image, std::size_t start = 0,
                                        std::size_t length = SIZE_MAX) const {
        return dir_.path() / kDeflateStoreFolder / key_of_bytes(piece_of(image, start, length)).file_name();
    }
    static std::vector<std::uint8_t> piece_of(const std::string& image, std::size_t start, std::size_t length) {
        const std::vector<std::uint8_t> bytes = read_file(image);
        length = std::min(length, bytes.size() - start);
        return {bytes.begin() + static_cast<std::ptrdiff_t>(start),
                bytes.begin() + static_cast<std::ptrdiff_t>(start + length)};
    }
    static StreamKey key_of_bytes(const std::vector<std::uint8_t>& bytes) {
        return DeflateCache::key_of(bytes.size(), sha256_hex(bytes));
    }
    static constexpr std::size_t kSector = 0x1000;
};

} // namespace

TEST_F(StreamStore, StoredStreamWritesTheSameFlashAsAFreshOne) {
    const std::string app = write_image("app.bin", 0x23000, 5);
    const std::string data = write_image("data.bin", 0x1800, 6, false, /*random=*/true);
    const DownloadList list{{app, 0x10000}, {data, 0x40000}};

    const DeflateCache::Stats before = DeflateCache::shared().stats();
    const std::vector<std::uint8_t> fresh = download_into("fresh", list);
    const DeflateCache::Stats after_fresh = DeflateCache::shared().stats();
    // app.bin after its first sector, its first sector, data.bin.
    EXPECT_EQ(after_fresh.compressed - before.compressed, 3u);
    ASSERT_TRUE(std::filesystem::is_regular_file(stored_stream(app, kSector)));
    ASSERT_TRUE(std::filesystem::is_regular_file(stored_stream(app, 0, kSector)));
    ASSERT_TRUE(std::filesystem::is_regular_file(stored_stream(data)));
    EXPECT_EQ(read_file(stored_stream(app, kSector)), deflate_best(piece_of(app, kSector, SIZE_MAX)));

    // The jobs of the first run are gone, so nothing is held in memory: the
    // second chip gets the streams from the disk and compresses nothing.
    const std::vector<std::uint8_t> stored = download_into("stored", list);
    const DeflateCache::Stats after_stored = DeflateCache::shared().stats();
    EXPECT_EQ(after_stored.compressed, after_fresh.compressed);
    EXPECT_EQ(after_stored.loaded - after_fresh.loaded, 3u);
    ASSERT_EQ(stored.size(), fresh.size());
    EXPECT_TRUE(stored == fresh) << "the flash written from the stored streams differs from the fresh write";
    EXPECT_EQ(quorben::test::read_file_range(dir_.path() / "stored/flash.bin", 0x10000, 0x23000), read_file(app));
}

TEST_F(StreamStore, CorruptStoredStreamIsRecompressedAndNeverSent) {
    const std::string app = write_image("app.bin", 0x21000, 7);
    const DownloadList list{{app, 0x10000}};
    // The image after its first sector, its larger piece.
    const std::vector<std::uint8_t> good = deflate_best(piece_of(app, kSector, SIZE_MAX));
    // Cut short, as a killed writer on a file system without rename would leave it.
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    quorben::test::write_file(stored_stream(app, kSector), truncated);

    const DeflateCache::Stats before = DeflateCache::shared().stats();
    const std::vector<std::uint8_t> flash = download_into("chip", list);
    const DeflateCache::Stats after = DeflateCache::shared().stats();
    // Both pieces compressed: the bad stream again, the first sector for the first time.
    EXPECT_EQ(after.compressed - before.compressed, 2u);
    EXPECT_EQ(after.loaded, before.loaded);
    EXPECT_EQ(std::vector<std::uint8_t>(flash.begin() + 0x10000, flash.begin() + 0x10000 + 0x21000), read_file(app));
    EXPECT_EQ(read_file(stored_stream(app, kSector)), good);
}

// The send window puts blocks on the wire ahead of their answers; the
// progress counts only answered blocks. The chip programs a block before it
// answers it, so whenever the progress shows 100 % the flash already holds
// the whole image.
TEST_F(StreamStore, ProgressReachesTheTotalOnlyOnceTheChipHasEveryBlock) {
    const std::size_t size = 0x28000;
    const std::string app = write_image("app.bin", size, 9, false, /*random=*/true);
    const std::vector<std::uint8_t> image = read_file(app);
    auto chip = start_chip({}, "chip"); // paced: the window is ahead of the chip for real
    ZAN7100Downloader engine("COM6", 115200, "spi", "ZAN7100", 1);

    std::atomic<bool> done{false};
    std::vector<std::uint64_t> seen; // distinct progress values, in order
    bool complete_at_total = false;
    bool saw_total = false;
    std::thread watcher([&] {
        while (!done) {
            const std::uint64_t total = engine.total_len();
            const std::uint64_t now = engine.process_num();
            if (total > 0 && (seen.empty() || seen.back() != now)) seen.push_back(now);
            if (total > 0 && now >= total && !saw_total) {
                saw_total = true;
                complete_at_total = flash_bytes("chip", 0x10000, size) == image;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    JobOptions o;
    o.baud = 460800;
    const bool by_itself = run_job(engine, chip->port(), {{app, 0x10000}}, o);
    done = true;
    watcher.join();
    ASSERT_TRUE(by_itself) << engine.log_history();
    ASSERT_EQ(engine.state(), ZAN_DL_FINISH) << engine.log_history();
    EXPECT_EQ(engine.process_num(), engine.total_len());
    ASSERT_TRUE(saw_total);
    EXPECT_TRUE(complete_at_total) << "the progress showed 100 % before the chip had the last block";
    // It rose block by block, never past the total.
    EXPECT_GT(seen.size(), 3u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LE(seen.back(), engine.total_len());
}

namespace {

// Machine-code-like bytes that take the compressor seconds: short matches
// everywhere, some noise.
std::vector<std::uint8_t> slow_to_compress(std::size_t size) {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> b;
    b.reserve(size);
    while (b.size() < size) {
        if (rng() % 4 == 0) {
            for (int i = 0; i < 96; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
        } else {
            for (int i = 0; i < 64; ++i) {
                const std::uint32_t w = 0x00400000u | ((rng() % 32) << 8) | (rng() % 16);
                for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
            }
        }
    }
    b.resize(size);
    return b;
}

} // namespace

// The write waits for the compression that runs beside the connection; a
// stop then ends the job at once, not after the compression and a block.
TEST_F(StreamStore, StopWhileTheImageIsStillBeingCompressedEndsTheJobBeforeAnyBlock) {
    const std::size_t size = 16u * 1024 * 1024;
    const std::string app = (dir_.path() / "big.bin").string();
    quorben::test::write_file(app, slow_to_compress(size));
    auto chip = start_chip({"--no-pace", "--flash-id", "0x1840EF"}, "chip");
    ZAN7100Downloader engine("COM6", 115200, "spi", "ZAN7100", 1);

    std::atomic<bool> stopped_in_wait{false};
    std::thread operator_([&] {
        // The write step has checked the image ("address/file") and sized no
        // stream yet: it waits for the compression.
        const bool checked = wait_until(
            [&] {
                return engine.log_history().find("address/file:") != std::string::npos ||
                       engine.state() == ZAN_DL_FINISH;
            },
            60s);
        if (checked && engine.state() == ZAN_DL_DOWNLOADING && engine.total_len() == 0) {
            stopped_in_wait = true;
            engine.stop_download();
        }
    });
    JobOptions o;
    o.budget = std::chrono::seconds(120);
    const bool by_itself = run_job(engine, chip->port(), {{app, 0x0}}, o);
    operator_.join();
    ASSERT_TRUE(stopped_in_wait) << "the compression was done before the write step began; nothing to test";
    EXPECT_TRUE(by_itself);
    EXPECT_EQ(engine.state(), ZAN_DL_STOP) << engine.log_history();
    // No stream was sized and no block sent: the stop did not wait for the compressor.
    EXPECT_EQ(engine.total_len(), 0u);
    EXPECT_EQ(engine.process_num(), 0u);
    EXPECT_EQ(flash_bytes("chip", 0, 4096), std::vector<std::uint8_t>(4096, 0xFF));
}
