// The write step of a job: the flash size update, the images, the boot-log
// check and the one wrapping of its failures; the order of its passes over
// the plan (write_plan.h), the writer (flash_writer.h), the verifier
// (flash_verifier.h) and the finisher (write_finisher.h); the whole-chip erase.
#include "engine/console.h"
#include "engine/downloader.h"
#include "engine/flash_verifier.h"
#include "engine/flash_writer.h"
#include "engine/write_checks.h"
#include "engine/write_finisher.h"
#include "engine/write_plan.h"

#include <fmt/format.h>

namespace quorben::engine {

using zantool::Loader;
using namespace std::chrono_literals;

namespace {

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
    return FailureContext{std::current_exception(), job_.write_spot.phase, job_.write_spot.address};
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
        job_.write_spot = {"flash size update", std::nullopt};
        update_flash_size(loader);
        param.addr_filename.clear();
        for (const auto& [path, offset] : job_.list) param.addr_filename.push_back({offset, path});
        set_state(ZAN_DL_DOWNLOADING);
        if (job_.list.empty()) wait_unless_stopped(2s);
        completed = write_flash(loader, param);
        // A stopped write is not a finished chip: no boot-log check, no FINISH;
        // the job reports ZAN_DL_STOP.
        if (!completed) return;
        if (settings_.log_check_enable) {
            job_.write_spot = {"boot-log check", std::nullopt};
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
            job_.write_spot.address ? fmt::format("{:#010x}", *job_.write_spot.address) : std::string("of the write"),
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
    WriteStep step{loader,
                   param,
                   options,
                   chip,
                   job_.write_spot,
                   logger,
                   [this](std::string_view text) { append_log(text); },
                   [this] { return stop_requested(); },
                   [this](std::uint64_t n) { add_progress(n); }};

    // The plan: checks, images in place, order, compression, totals, before any block is sent.
    WritePlanRules rules;
    rules.layout.sector_size = loader.FLASH_SECTOR_SIZE();
    rules.layout.flash_end = flash_end(loader, param, identity().flash_device_id);
    if (settings_.sector_protect_enable)
        rules.layout.protect = protected_region(settings_.sector_protect_start, settings_.sector_protect_size);
    rules.skip_unchanged = settings_.skip_unchanged;
    const std::optional<WriteSet> planned = plan_write(step, rules);
    if (!planned) return false;
    const WriteSet& set = *planned;
    set_total_len(set.total);

    // The writes, all but the held-back sector.
    FlashWriter writer(step, set);
    writer.check_far_end();
    writer.erase_held_back();
    for (std::size_t k = 0; k < set.plan.pieces.size(); ++k)
        if (!writer.write(k)) return false;

    // Plain writes are checked piece by piece as they are written (images
    // already in place had their MD5 compared). Under flash encryption the
    // flash holds ciphertext that only the host's own encryption of each
    // whole image tells (expected_flash): checked once everything is written.
    FlashVerifier verifier(step, set);
    const bool verifying = param.verify && options.verify && !options.expected_flash;
    if (verifying) {
        set_state(ZAN_DL_VERIFY);
        for (const WritePiece& piece : set.plan.pieces) verifier.verify(piece);
    }

    // The held-back first sector, once everything else is in place.
    if (set.plan.held_back) {
        if (stop_requested()) return false;
        if (!writer.write(set.order.size() - 1)) return false;
        if (verifying) {
            const std::size_t i = set.plan.held_back->image;
            verifier.verify(WritePiece{i, 0, set.planned[i].size});
        }
    }
    if (param.verify && options.expected_flash) {
        set_state(ZAN_DL_VERIFY);
        for (std::size_t i = 0; i < set.planned.size(); ++i) {
            if (set.planned[i].in_place) continue; // its MD5 was just compared
            const auto& img = param.addr_filename[i];
            verifier.verify(i, options.expected_flash(i, img.path, img.offset));
        }
    }

    finish_write(step);
    return true;
}

void Downloader::zan_flash_erase(Loader& loader) { loader.erase_flash(); }

} // namespace quorben::engine
