// The write step: checks, compressed or plain block writes with progress and
// stop checks, MD5 verification, finishing, and the whole-chip erase.
#include "config/file_io.h"
#include "engine/codec.h"
#include "engine/console.h"
#include "engine/deflate_cache.h"
#include "engine/downloader.h"
#include "engine/write_checks.h"

#include <fmt/format.h>

#include <algorithm>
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
        // Each image is read once; what is patched, sent, digested and
        // verified is this one buffer.
        param.addr_filename.clear();
        for (const auto& [path, offset] : dl_list) {
            write_spot_ = {"image read", offset};
            param.addr_filename.push_back(
                {offset, path,
                 config::read_file_or_throw<std::vector<std::uint8_t>>(path, config::kMaxImageFileBytes)});
        }
        write_spot_ = {"flash size update", std::nullopt};
        update_flash_size(loader, param);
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
    } catch (const SectorOverlapError&) {
        throw SectorOverlapError(chip, "zan_write_flash", write_failure_context());
    } catch (const MD5CheckError&) {
        throw MD5CheckError(chip, "zan_write_flash", write_failure_context());
    } catch (const ImageBeyondFlashError& e) {
        console_line(e.what());
        throw;
    } catch (const std::exception& e) {
        console_line(e.what());
        throw ChipFlashDownloadError(chip, "zan_write_flash", write_failure_context());
    }
}

bool Downloader::write_flash(Loader& loader, MyParam& param) {
    const std::uint32_t sector = loader.FLASH_SECTOR_SIZE();

    // Pass 1: sizes and checks, before any block is sent.
    LayoutRules rules;
    rules.sector_size = sector;
    rules.flash_end = flash_end(loader, param, identity().flash_device_id);
    if (settings_.sector_protect_enable)
        rules.protect = protected_region(settings_.sector_protect_start, settings_.sector_protect_size);
    LayoutChecker checker(rules, chip);
    // Twenty ports may write at once: each image is held once, as what goes
    // on the wire (compressed, or padded raw), with its padded size and MD5.
    // Ports writing the same image share one compressed copy.
    std::vector<zantool::Bytes> images;                            // padded raw; emptied once compressed
    std::vector<std::shared_ptr<const zantool::Bytes>> compressed; // when compress is set
    std::vector<std::size_t> sizes;                                // padded raw sizes
    std::vector<std::string> md5s;                                 // of the padded raw images
    std::uint64_t total = 0;
    for (auto& img : param.addr_filename) {
        write_spot_ = {"check", img.offset};
        append_log(fmt::format("address/file: {} {}\n", img.offset, img.path));
        images.push_back(zantool::pad_to(std::move(img.data), 4));
        sizes.push_back(images.back().size());
        md5s.push_back(md5_hex(images.back()));
        checker.check(img.path, img.offset, images.back().size());
        if (param.compress) {
            compressed.push_back(DeflateCache::shared().deflated(images.back()));
            total += compressed.back()->size();
            zantool::Bytes().swap(images.back());
        } else {
            total += images.back().size();
        }
    }
    set_total_len(total);

    // Pass 2: erase notices.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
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
    Seconds timeout{Loader::DEFAULT_TIMEOUT};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::uint32_t offset = param.addr_filename[i].offset;
        const std::size_t raw_size = sizes[i];
        if (param.no_stub) append_log("Erasing flash...");
        const zantool::Bytes& payload = param.compress ? *compressed[i] : images[i];
        std::optional<InflateCounter> inflater;
        std::uint32_t blocks = 0;
        write_spot_ = {"erase", offset};
        if (param.compress) {
            inflater.emplace();
            blocks = loader.flash_defl_begin(static_cast<std::uint32_t>(raw_size),
                                             static_cast<std::uint32_t>(payload.size()), offset);
        } else {
            blocks = loader.flash_begin(static_cast<std::uint32_t>(raw_size), offset);
        }
        std::uint32_t seq = 0;
        std::uint64_t written = 0;
        const auto started = std::chrono::steady_clock::now();
        timeout = Seconds{Loader::DEFAULT_TIMEOUT};
        std::size_t pos = 0;
        while (pos < payload.size()) {
            if (stop_requested()) return false;
            QB_LOG_INFO(logger, "\rWriting at 0x{:08x}... ({} %)", offset + written,
                        blocks ? 100 * (seq + 1) / blocks : 100);
            const std::size_t len = std::min<std::size_t>(block_size, payload.size() - pos);
            std::span<const std::uint8_t> block(payload.data() + pos, len);
            write_spot_ = {"write", static_cast<std::uint32_t>(offset + written)};
            if (param.compress) {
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
                add_progress(len);
            } else {
                zantool::Bytes full(block.begin(), block.end());
                full.resize(block_size, 0xFF);
                loader.flash_block(full, seq);
                written += len;
                add_progress(full.size());
            }
            pos += len;
            ++seq;
        }
        if (loader.IS_STUB()) {
            loader.set_read_timeout(timeout);
            loader.read_reg(Loader::CHIP_DETECT_MAGIC_REG_ADDR);
        }
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (param.compress) {
            const std::string speed =
                t > 0 ? fmt::format(" (effective {:.1f} kbit/s)", static_cast<double>(raw_size) / t * 8 / 1000) : "";
            append_log(
                fmt::format("\rWrote {} bytes at 0x{:08x} in {:.1f} seconds{}...\r\n", raw_size, offset, t, speed));
        } else if (t > 0) {
            append_log(fmt::format("\rWrote bytes at 0x{:08x} in {:.1f} seconds...\r\n", offset, t));
        }
        loader.set_read_timeout(Seconds{Loader::DEFAULT_TIMEOUT});
    }

    // Pass 4: verification.
    if (param.verify) {
        set_state(ZAN_DL_VERIFY);
        const Seconds remembered = loader.read_timeout();
        loader.set_read_timeout(30s);
        struct Restore {
            Loader& l;
            Seconds t;
            ~Restore() { l.set_read_timeout(t); }
        } restore{loader, remembered};
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto& img = param.addr_filename[i];
            write_spot_ = {"verify", img.offset};
            const std::string& file_md5 = md5s[i];
            const std::string flash_md5 = loader.flash_md5sum(img.offset, static_cast<std::uint32_t>(sizes[i]));
            append_log(fmt::format("File: {}\n", display_name(img.path)));
            append_log(fmt::format("File  md5: {}\n", file_md5));
            append_log(fmt::format("Flash md5: {}\n", flash_md5));
            if (file_md5 != flash_md5) {
                append_log("MD5 of file does not match data in flash!\n");
                const zantool::FatalError mismatch(
                    fmt::format("flash MD5 {} differs from the image's {} over {} bytes at {:#010x}", flash_md5,
                                file_md5, sizes[i], img.offset));
                throw MD5CheckError(chip, "zan_write_flash", {std::make_exception_ptr(mismatch), "verify", img.offset});
            }
            append_log("Hash of data verified.\n");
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
        console_line("\n is stub and send flash finish");
    }
    append_log("\nLeaving...\r\n");
    if (param.after == "hard_reset") loader.hard_reset();
    return true;
}

void Downloader::zan_flash_erase(Loader& loader) { loader.erase_flash(); }

} // namespace quorben::engine
