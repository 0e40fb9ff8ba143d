#include "engine/flash_writer.h"

#include "engine/codec.h"
#include "link/timeouts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>

namespace quorben::engine {

using zantool::Loader;
using zantool::timeouts::Seconds;
namespace timeouts = zantool::timeouts;

namespace {

// The progress of a write counts what the chip has acknowledged, so that
// 100 % means written: the stub takes several requests ahead of their
// answers, and a request counts once the link has its answer.
class AckedProgress {
public:
    AckedProgress(const Loader& loader, std::function<void(std::uint64_t)> add)
        : loader_(loader), add_(std::move(add)) {}
    // After each request of the write: its bytes (0 for the begin).
    void sent(std::uint64_t bytes) {
        unacked_.push_back(bytes);
        collect();
    }
    // Counts the requests whose answers are in, oldest first.
    void collect() {
        while (unacked_.size() > loader_.blocks_in_flight()) {
            add_(unacked_.front());
            unacked_.pop_front();
        }
    }

private:
    const Loader& loader_;
    std::function<void(std::uint64_t)> add_;
    std::deque<std::uint64_t> unacked_;
};

} // namespace

void FlashWriter::check_far_end() {
    std::uint64_t far_end = 0;
    for (const WritePiece& piece : set_.order) far_end = std::max(far_end, set_.offset_of(piece) + piece.length);
    if (far_end < 4) return;
    const auto probe = static_cast<std::uint32_t>(far_end - 4);
    step_.at("check", probe);
    try {
        (void)step_.loader.flash_md5sum(probe, 4);
    } catch (const zantool::CommandFailedError& e) {
        // Only a refused range tells; a loader that does not digest there
        // (a secure download mode ROM) leaves the check to the writes.
        if (e.status() == zantool::protocol::Status::BadArgument) throw;
    }
}

void FlashWriter::erase_held_back() {
    if (!set_.plan.held_back) return;
    const std::uint32_t offset = set_.offset_of(*set_.plan.held_back);
    step_.at("erase", offset);
    if (step_.loader.IS_STUB())
        step_.loader.erase_region(offset, set_.sector);
    else
        step_.loader.flash_begin(set_.sector, offset); // the ROM erases the begun range before it answers
}

bool FlashWriter::write(std::size_t k) {
    Loader& loader = step_.loader;
    const MyParam& param = step_.param;
    const WriteOptions& options = step_.options;
    const WritePiece& piece = set_.order[k];
    const zantool::Bytes* deflated = set_.compressed[k].get();
    const std::uint32_t lead_in = set_.lead[k];
    const std::uint32_t sector = set_.sector;
    const std::uint32_t image_at = set_.offset_of(piece);
    if (options.second_generation) QB_LOG_INFO(step_.logger, "\rfile offset-----> 0x{:08x}", image_at);
    const std::uint32_t offset = image_at - lead_in;
    const std::size_t raw_size = lead_in + static_cast<std::size_t>(piece.length);
    // A held-back first sector fills its sector and no more: whatever a
    // longer last block carried would land on the images written before.
    const bool held = set_.plan.held_back && piece.image == set_.plan.held_back->image && piece.start == 0;
    const std::size_t fill_to = held ? (raw_size + sector - 1) / sector * sector : SIZE_MAX;
    if (param.no_stub) step_.log("Erasing flash...");
    const std::size_t payload_size = deflated ? deflated->size() : raw_size;
    std::optional<InflateCounter> inflater;
    std::uint32_t blocks = 0;
    step_.at("erase", offset);
    if (deflated) {
        inflater.emplace();
        blocks = loader.flash_defl_begin(static_cast<std::uint32_t>(raw_size), static_cast<std::uint32_t>(payload_size),
                                         offset);
    } else if (options.encrypted) {
        // The chip encrypts whole units: the erase covers the padded size.
        const std::uint32_t align = std::max<std::uint32_t>(loader.FLASH_ENCRYPTED_WRITE_ALIGN(), 1);
        const auto padded = static_cast<std::uint32_t>((raw_size + align - 1) / align * align);
        blocks = loader.flash_begin(padded, offset, true);
    } else {
        blocks = loader.flash_begin(static_cast<std::uint32_t>(raw_size), offset);
    }
    AckedProgress progress(loader, step_.add_progress);
    progress.sent(0);
    const std::uint32_t block_size = loader.FLASH_WRITE_SIZE();
    zantool::Bytes plain_block; // one block of an uncompressed image at a time
    std::uint32_t seq = 0;
    std::uint64_t written = 0;
    const auto started = std::chrono::steady_clock::now();
    Seconds timeout = timeouts::kDefault;
    std::size_t pos = 0;
    while (pos < payload_size) {
        if (step_.stopped()) return false;
        QB_LOG_INFO(step_.logger, "\rWriting at 0x{:08x}... ({} %)", offset + written,
                    blocks ? 100 * (seq + 1) / blocks : 100);
        const std::size_t len = std::min<std::size_t>(block_size, payload_size - pos);
        step_.at("write", static_cast<std::uint32_t>(offset + written));
        if (deflated) {
            const std::span<const std::uint8_t> block(deflated->data() + pos, len);
            const std::size_t n = inflater->feed(block);
            written += n;
            // The chip erases as it writes: the budget grows with what the block inflates to.
            const Seconds block_timeout = timeouts::per_mb(timeouts::kEraseWritePerMb, n);
            if (!loader.IS_STUB()) {
                loader.flash_defl_block(block, seq, block_timeout);
            } else {
                // The stub answers a block once it has been queued; the
                // previous block's flash time is what this answer waits for.
                loader.flash_defl_block(block, seq, timeout);
                timeout = block_timeout;
            }
        } else {
            // The last block is filled up with 0xFF to the block size.
            plain_block.assign(std::min<std::size_t>(block_size, fill_to - pos), 0xFF);
            const std::size_t from = std::max<std::size_t>(pos, lead_in);
            if (pos + len > from)
                set_.images[piece.image].read(piece.start + (from - lead_in),
                                              std::span(plain_block).subspan(from - pos, pos + len - from));
            if (options.encrypted)
                loader.flash_block(plain_block, seq, true);
            else
                loader.flash_block(plain_block, seq);
            written += len;
        }
        progress.sent(len);
        pos += len;
        ++seq;
    }
    if (loader.IS_STUB()) {
        loader.set_read_timeout(timeout);
        loader.read_reg(Loader::CHIP_DETECT_MAGIC_REG_ADDR);
        if (options.second_generation) {
            if (deflated)
                loader.flash_defl_finish(false);
            else
                loader.flash_finish(false);
        }
    }
    progress.collect();
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto kbits = [t](std::uint64_t bytes) { return static_cast<double>(bytes) * 8 / 1000 / t; };
    if (options.second_generation && deflated) {
        const std::string speed = t > 0 ? fmt::format(" (effective {:.1f} kbit/s)", kbits(raw_size)) : "";
        step_.log(fmt::format("\rWrote {} bytes ({} compressed) at 0x{:08x} in {:.1f} seconds{}...\r\n", raw_size,
                              payload_size, offset, t, speed));
    } else if (options.second_generation) {
        const std::string speed = t > 0 ? fmt::format(" ({:.1f} kbit/s)", kbits(payload_size)) : "";
        step_.log(
            fmt::format("\rWrote {} bytes at 0x{:08x} in {:.1f} seconds{}...\r\n", payload_size, offset, t, speed));
    } else if (deflated) {
        const std::string speed = t > 0 ? fmt::format(" (effective {:.1f} kbit/s)", kbits(raw_size)) : "";
        step_.log(fmt::format("\rWrote {} bytes at 0x{:08x} in {:.1f} seconds{}...\r\n", raw_size, offset, t, speed));
    } else if (t > 0) {
        step_.log(fmt::format("\rWrote bytes at 0x{:08x} in {:.1f} seconds...\r\n", offset, t));
    }
    loader.set_read_timeout(timeouts::kDefault);
    return true;
}

} // namespace quorben::engine
