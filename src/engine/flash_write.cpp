// The write step: checks, compressed or plain block writes with progress and
// stop checks, MD5 verification, finishing, and the whole-chip erase.
#include "config/file_io.h"
#include "engine/codec.h"
#include "engine/console.h"
#include "engine/deflate_cache.h"
#include "engine/deflate_prefetch.h"
#include "engine/downloader.h"
#include "engine/image_source.h"
#include "engine/write_checks.h"
#include "engine/write_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <thread>

namespace quorben::engine {

using zantool::Loader;
using zantool::Seconds;
using namespace std::chrono_literals;

namespace {

std::string display_name(std::string path) {
    auto at = path.find("bin_rep");
    if (at != std::string::npos) path.replace(at, 7, "bin");
    return path;
}

// The configured flash size, or the detected one where the setting is
// "keep"; none when the flash id was not read or its size is not in the table.
std::optional<FlashEnd> flash_end(const Loader& loader, const MyParam& param, int device_id) {
    if (param.flash_size != "keep")
        return FlashEnd{zantool::flash_size_bytes(param.flash_size), param.flash_size, false};
    if (device_id < 0) return std::nullopt;
    const auto text = loader.DETECTED_FLASH_SIZES(static_cast<std::uint8_t>(device_id & 0xFF));
    if (!text) return std::nullopt;
    return FlashEnd{zantool::flash_size_bytes(*text), std::string(*text), true};
}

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

FailureContext Downloader::write_failure_context() const {
    return FailureContext{std::current_exception(), write_spot_.phase, write_spot_.address};
}

void Downloader::zan_write_flash(Loader& loader, MyParam& param, EfuseAccess* /*efuse*/) {
    if (stop_requested()) return;
    struct CloseImages { // the images are "closed" (dropped) on every path
        MyParam& p;
        ~CloseImages() { p.addr_filename.clear(); }
    } close_images{param};
    bool completed = false;
    try {
        // The size patch goes into this run's own working copy; the write
        // step then digests each image once and sends what it digested (a
        // file changed in between fails the verify, it never passes it).
        write_spot_ = {"flash size update", std::nullopt};
        update_flash_size(loader);
        param.addr_filename.clear();
        for (const auto& [path, offset] : dl_list) param.addr_filename.push_back({offset, path});
        set_state(ZAN_DL_DOWNLOADING);
        if (dl_list.empty()) wait_unless_stopped(2s);
        completed = write_flash(loader, param);
        // A stopped write is not a finished chip: no boot-log check, no FINISH;
        // the job reports ZAN_DL_STOP.
        if (!completed) return;
        if (settings_.log_check_enable) {
            write_spot_ = {"boot-log check", std::nullopt};
            try {
                check_log(loader);
            } catch (const std::exception& e) {
                QB_LOG_ERROR(logger, "firmware check fail");
                console_line(e.what());
                throw StartLogCheckError(chip, "check_log", {std::current_exception()});
            }
        }
        set_state(ZAN_DL_FINISH);
    } catch (...) {
        rethrow_write_failure();
    }
}

void Downloader::rethrow_write_failure() {
    try {
        throw;
    } catch (const SectorOverlapError&) {
        throw SectorOverlapError(chip, "zan_write_flash", write_failure_context());
    } catch (const MD5CheckError&) {
        throw MD5CheckError(chip, "zan_write_flash", write_failure_context());
    } catch (const ImageBeyondFlashError& e) {
        // Not a transfer failure: its own message names the image and the flash size.
        console_line(e.what());
        throw;
    } catch (const zantool::CommandFailedError& e) {
        // A range the chip refuses lies past the flash it really has (a part
        // smaller than its id says): no baud rate mends that.
        if (e.status() != zantool::protocol::Status::BadArgument) {
            console_line(e.what());
            throw ChipFlashDownloadError(chip, "zan_write_flash", write_failure_context());
        }
        const std::string why = fmt::format(
            "the flash refused the address {}: it is smaller than its id says, or the address lies past its end ({})",
            write_spot_.address ? fmt::format("{:#010x}", *write_spot_.address) : std::string("of the write"),
            e.what());
        console_line(why);
        throw ImageBeyondFlashError(why);
    } catch (const std::exception& e) {
        console_line(e.what());
        throw ChipFlashDownloadError(chip, "zan_write_flash", write_failure_context());
    }
}

bool Downloader::write_flash(Loader& loader, MyParam& param) { return write_images(loader, param, WriteOptions{}); }

bool Downloader::write_images(Loader& loader, MyParam& param, const WriteOptions& options) {
    const std::uint32_t sector = loader.FLASH_SECTOR_SIZE();

    // Pass 1: sizes and checks, before any block is sent.
    LayoutRules rules;
    rules.sector_size = sector;
    rules.flash_end = flash_end(loader, param, identity().flash_device_id);
    if (settings_.sector_protect_enable)
        rules.protect = protected_region(settings_.sector_protect_start, settings_.sector_protect_size);
    LayoutChecker checker(rules, chip);
    // Twenty ports may write 16 MB images at once: a port keeps its image
    // files open and reads them a block at a time; what it holds whole is
    // only the compressed copy that every port writing the same image shares.
    std::vector<ImageSource> images;
    images.reserve(param.addr_filename.size());
    std::vector<std::shared_ptr<const zantool::Bytes>> compressed; // per piece of the write order, when compress is set
    std::vector<std::size_t> sizes;                                // padded raw sizes
    std::vector<std::string> md5s;                                 // of the padded raw images
    std::vector<std::string> sha256s;                              // the same, keys of the shared copies
    for (auto& img : param.addr_filename) {
        write_spot_ = {"image read", img.offset};
        images.emplace_back(img.path);
        const ImageSource::Digests digests = images.back().digests();
        write_spot_ = {"check", img.offset};
        append_log(fmt::format("address/file: {} {}\n", img.offset, img.path));
        sizes.push_back(static_cast<std::size_t>(images.back().size()));
        md5s.push_back(digests.md5);
        sha256s.push_back(digests.sha256);
        checker.check(img.path, img.offset, sizes.back());
    }

    // Images already in the chip, when the settings ask to skip them. Never on
    // a secured chip: its flash may hold ciphertext, and its answers are
    // what secure download mode allows, not a proof of the content.
    std::vector<bool> in_place(sizes.size(), false);
    if (settings_.skip_unchanged && options.may_skip_unchanged && !loader.secure_download_mode) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::uint32_t offset = param.addr_filename[i].offset;
            write_spot_ = {"unchanged check", offset};
            if (stop_requested()) return false;
            in_place[i] = loader.flash_md5sum(offset, static_cast<std::uint32_t>(sizes[i])) == md5s[i];
            if (in_place[i])
                append_log(fmt::format("Skipped {} at 0x{:08x}: the flash already holds it (MD5 {}).\n",
                                       display_name(param.addr_filename[i].path), offset, md5s[i]));
        }
    }

    // The order of the writes: the lowest image's first sector goes last.
    std::vector<PlannedImage> planned;
    planned.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i)
        planned.push_back({param.addr_filename[i].offset, sizes[i], in_place[i]});
    const WritePlan plan = plan_writes(planned, sector);
    std::vector<WritePiece> order = plan.pieces;
    if (plan.held_back) order.push_back(*plan.held_back);

    // What goes on the wire: the shared compressed copy, or the padded file.
    std::uint64_t total = 0;
    compressed.assign(order.size(), nullptr);
    // Without the stub the second generation writes an image off the sector
    // grid from its sector start, behind as many 0xFF bytes.
    std::vector<std::uint32_t> lead(order.size(), 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const WritePiece& piece = order[k];
        const std::uint64_t at = param.addr_filename[piece.image].offset + piece.start;
        if (options.second_generation && param.no_stub && piece.start == 0 && at % sector != 0)
            lead[k] = static_cast<std::uint32_t>(at % sector);
        if (param.compress && lead[k] != 0) {
            write_spot_ = {"compress", param.addr_filename[piece.image].offset};
            // Its stream differs from the image's own: made here, not shared.
            zantool::Bytes led(lead[k] + piece.length, 0xFF);
            images[piece.image].read(piece.start, std::span(led).subspan(lead[k]));
            compressed[k] = std::make_shared<const zantool::Bytes>(deflate_best(std::move(led)));
            total += compressed[k]->size();
        } else if (param.compress) {
            write_spot_ = {"compress", param.addr_filename[piece.image].offset};
            // Mostly made by now, while the chip was reached (DeflatePrefetch);
            // a stop ends the wait for the rest at once.
            if (stop_requested()) return false;
            compressed[k] = deflated_piece(DeflateCache::shared(), images[piece.image], sha256s[piece.image],
                                           piece.start, piece.length, [this] { return stop_requested(); });
            if (!compressed[k]) return false;
            total += compressed[k]->size();
        } else {
            total += lead[k] + piece.length;
        }
    }
    set_total_len(total);
    if (param.compress) {
        const DeflateCache::Stats made = DeflateCache::shared().stats();
        append_log(fmt::format("Compressed streams of this process so far: {} compressed in {:.3f} s CPU, {} read back "
                               "from stored copies\n",
                               made.compressed, made.compress_cpu_s, made.loaded));
    }

    // Pass 2: erase notices.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (in_place[i]) continue;
        const std::uint32_t offset = param.addr_filename[i].offset;
        if (offset % sector != 0)
            console_line(fmt::format("WARNING: Flash address {:#010x} is not aligned to a {:#x} byte flash sector. "
                                     "{:#x} bytes before this address will be erased.",
                                     offset, sector, offset % sector));
        const SectorRange r = sector_range(offset, sizes[i], sector);
        console_line(fmt::format("Flash will be erased from {:#010x} to {:#010x}...", r.first, r.last));
    }

    // Pass 3: writing.
    const std::uint32_t block_size = loader.FLASH_WRITE_SIZE();
    zantool::Bytes plain_block; // one block of an uncompressed image at a time
    AckedProgress progress(loader, [this](std::uint64_t n) { add_progress(n); });
    // One piece: its begin (which erases its range), its blocks, and the wait
    // for the stub to have flashed the last one. False on a stop.
    auto write_piece = [&](const WritePiece& piece, const zantool::Bytes* deflated, std::uint32_t lead_in) {
        const std::uint32_t image_at =
            static_cast<std::uint32_t>(param.addr_filename[piece.image].offset + piece.start);
        if (options.second_generation) QB_LOG_INFO(logger, "\rfile offset-----> 0x{:08x}", image_at);
        const std::uint32_t offset = image_at - lead_in;
        const std::size_t raw_size = lead_in + static_cast<std::size_t>(piece.length);
        // A held-back first sector fills its sector and no more: whatever a
        // longer last block carried would land on the images written before.
        const bool held = plan.held_back && piece.image == plan.held_back->image && piece.start == 0;
        const std::size_t fill_to = held ? (raw_size + sector - 1) / sector * sector : SIZE_MAX;
        if (param.no_stub) append_log("Erasing flash...");
        const std::size_t payload_size = deflated ? deflated->size() : raw_size;
        std::optional<InflateCounter> inflater;
        std::uint32_t blocks = 0;
        write_spot_ = {"erase", offset};
        if (deflated) {
            inflater.emplace();
            blocks = loader.flash_defl_begin(static_cast<std::uint32_t>(raw_size),
                                             static_cast<std::uint32_t>(payload_size), offset);
        } else if (options.encrypted) {
            // The chip encrypts whole units: the erase covers the padded size.
            const std::uint32_t align = std::max<std::uint32_t>(loader.FLASH_ENCRYPTED_WRITE_ALIGN(), 1);
            const auto padded = static_cast<std::uint32_t>((raw_size + align - 1) / align * align);
            blocks = loader.flash_begin(padded, offset, true);
        } else {
            blocks = loader.flash_begin(static_cast<std::uint32_t>(raw_size), offset);
        }
        progress.sent(0);
        std::uint32_t seq = 0;
        std::uint64_t written = 0;
        const auto started = std::chrono::steady_clock::now();
        Seconds timeout{Loader::DEFAULT_TIMEOUT};
        std::size_t pos = 0;
        while (pos < payload_size) {
            if (stop_requested()) return false;
            QB_LOG_INFO(logger, "\rWriting at 0x{:08x}... ({} %)", offset + written,
                        blocks ? 100 * (seq + 1) / blocks : 100);
            const std::size_t len = std::min<std::size_t>(block_size, payload_size - pos);
            write_spot_ = {"write", static_cast<std::uint32_t>(offset + written)};
            if (deflated) {
                const std::span<const std::uint8_t> block(deflated->data() + pos, len);
                const std::size_t n = inflater->feed(block);
                written += n;
                const Seconds block_timeout = std::max(Seconds{Loader::DEFAULT_TIMEOUT},
                                                       Loader::timeout_per_mb(Loader::ERASE_WRITE_TIMEOUT_PER_MB, n));
                if (!loader.IS_STUB()) {
                    loader.flash_defl_block(block, seq, block_timeout);
                } else {
                    // The stub answers a block once it has been queued; the
                    // previous block's flash time is what this answer waits for.
                    loader.flash_defl_block(block, seq, timeout);
                    timeout = block_timeout;
                }
                progress.sent(len);
            } else {
                // The last block is filled up with 0xFF to the block size.
                plain_block.assign(std::min<std::size_t>(block_size, fill_to - pos), 0xFF);
                const std::size_t from = std::max<std::size_t>(pos, lead_in);
                if (pos + len > from)
                    images[piece.image].read(piece.start + (from - lead_in),
                                             std::span(plain_block).subspan(from - pos, pos + len - from));
                if (options.encrypted)
                    loader.flash_block(plain_block, seq, true);
                else
                    loader.flash_block(plain_block, seq);
                written += len;
                progress.sent(len);
            }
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
            append_log(fmt::format("\rWrote {} bytes ({} compressed) at 0x{:08x} in {:.1f} seconds{}...\r\n", raw_size,
                                   payload_size, offset, t, speed));
        } else if (options.second_generation) {
            const std::string speed = t > 0 ? fmt::format(" ({:.1f} kbit/s)", kbits(payload_size)) : "";
            append_log(
                fmt::format("\rWrote {} bytes at 0x{:08x} in {:.1f} seconds{}...\r\n", payload_size, offset, t, speed));
        } else if (deflated) {
            const std::string speed =
                t > 0 ? fmt::format(" (effective {:.1f} kbit/s)", static_cast<double>(raw_size) / t * 8 / 1000) : "";
            append_log(
                fmt::format("\rWrote {} bytes at 0x{:08x} in {:.1f} seconds{}...\r\n", raw_size, offset, t, speed));
        } else if (t > 0) {
            append_log(fmt::format("\rWrote bytes at 0x{:08x} in {:.1f} seconds...\r\n", offset, t));
        }
        loader.set_read_timeout(Seconds{Loader::DEFAULT_TIMEOUT});
        return true;
    };

    // Read-back MD5 of a piece against what the flash must hold there; whole
    // images with the verify lines of the job log.
    auto compare_flash = [&](const WritePiece& piece, bool whole, const std::string& file_md5) {
        const auto& img = param.addr_filename[piece.image];
        const auto at = static_cast<std::uint32_t>(img.offset + piece.start);
        write_spot_ = {"verify", at};
        const Seconds remembered = loader.read_timeout();
        loader.set_read_timeout(30s);
        struct Restore {
            Loader& l;
            Seconds t;
            ~Restore() { l.set_read_timeout(t); }
        } restore{loader, remembered};
        const std::string flash_md5 = loader.flash_md5sum(at, static_cast<std::uint32_t>(piece.length));
        if (whole) {
            append_log(fmt::format("File: {}\n", display_name(img.path)));
            append_log(fmt::format("File  md5: {}\n", file_md5));
            append_log(fmt::format("Flash md5: {}\n", flash_md5));
        } else {
            append_log(fmt::format("File: {} from byte {:#x}\n", display_name(img.path), piece.start));
        }
        if (file_md5 != flash_md5) {
            append_log("MD5 of file does not match data in flash!\n");
            const zantool::FatalError mismatch(fmt::format("flash MD5 {} differs from the image's {} over {} bytes at "
                                                           "{:#010x}",
                                                           flash_md5, file_md5, piece.length, at));
            throw MD5CheckError(chip, "zan_write_flash", {std::make_exception_ptr(mismatch), "verify", at});
        }
        append_log("Hash of data verified.\n");
    };
    // Plain writes are checked piece by piece as they are written. Under flash
    // encryption the flash holds ciphertext that only the host's own
    // encryption of each whole image tells (expected_flash): checked once
    // everything is written.
    const bool verifying = param.verify && options.verify && !options.expected_flash;
    auto verify_piece = [&](const WritePiece& piece) {
        const bool whole = piece.whole(planned[piece.image]);
        compare_flash(piece, whole,
                      whole ? md5s[piece.image] : images[piece.image].md5_of(piece.start, piece.length));
    };

    // Before anything is erased: the far end of the writes must be flash the
    // chip has, so that a flash smaller than its id says fails here and not
    // after the first images are gone.
    std::uint64_t far_end = 0;
    for (const WritePiece& piece : order)
        far_end = std::max(far_end, param.addr_filename[piece.image].offset + piece.start + piece.length);
    if (far_end >= 4) {
        const auto probe = static_cast<std::uint32_t>(far_end - 4);
        write_spot_ = {"check", probe};
        try {
            (void)loader.flash_md5sum(probe, 4);
        } catch (const zantool::CommandFailedError& e) {
            // Only a refused range tells; a loader that does not digest there
            // (a secure download mode ROM) leaves the check to the writes.
            if (e.status() == zantool::protocol::Status::BadArgument) throw;
        }
    }

    // The held-back sector is erased before anything else is written: from
    // here on the chip holds no boot-loader header until the last write.
    if (plan.held_back) {
        const std::uint32_t offset = param.addr_filename[plan.held_back->image].offset;
        write_spot_ = {"erase", offset};
        if (loader.IS_STUB())
            loader.erase_region(offset, sector);
        else
            loader.flash_begin(sector, offset); // the ROM erases the begun range before it answers
    }
    for (std::size_t k = 0; k < plan.pieces.size(); ++k)
        if (!write_piece(order[k], compressed[k].get(), lead[k])) return false;

    // Pass 4: verification (images already in place had their MD5 compared).
    if (verifying) {
        set_state(ZAN_DL_VERIFY);
        for (const WritePiece& piece : plan.pieces) verify_piece(piece);
    }

    // Pass 5: the held-back first sector, once everything else is in place.
    if (plan.held_back) {
        if (stop_requested()) return false;
        if (!write_piece(order.back(), compressed.back().get(), lead.back())) return false;
        if (verifying) {
            const std::size_t i = plan.held_back->image;
            verify_piece(WritePiece{i, 0, sizes[i]});
        }
    }
    if (param.verify && options.expected_flash) {
        set_state(ZAN_DL_VERIFY);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (in_place[i]) continue; // its MD5 was just compared
            const auto& img = param.addr_filename[i];
            const FlashExpectation expected = options.expected_flash(i, img.path, img.offset);
            compare_flash(WritePiece{i, 0, expected.size}, true, expected.md5);
        }
    }

    // Finishing.
    write_spot_ = {"finish", std::nullopt};
    if (loader.IS_STUB()) {
        loader.flash_begin(0, 0);
        if (param.compress)
            loader.flash_defl_finish(false);
        else
            loader.flash_finish(false);
        append_log("stub: flash finish sent\n");
    }
    append_log("\nLeaving...\r\n");
    if (param.after == "hard_reset") loader.hard_reset();
    return true;
}

void Downloader::zan_flash_erase(Loader& loader) { loader.erase_flash(); }

} // namespace quorben::engine
