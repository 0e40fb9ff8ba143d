#include "engine/write_plan.h"

#include "engine/codec.h"
#include "engine/console.h"
#include "engine/deflate_cache.h"
#include "engine/deflate_prefetch.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorben::engine {

WritePlan plan_writes(std::span<const PlannedImage> images, std::uint32_t sector_size) {
    // The index of the lowest image written, images.size() for none.
    const std::size_t none = images.size();
    std::size_t lowest = none;
    for (std::size_t i = 0; i < images.size(); ++i)
        if (!images[i].in_place && images[i].size > 0 && (lowest == none || images[i].offset < images[lowest].offset))
            lowest = i;
    // An image off the sector grid shares its first sector with the bytes
    // before it: erasing that sector ahead would lose them.
    if (lowest != none && (sector_size == 0 || images[lowest].offset % sector_size != 0)) lowest = none;

    WritePlan plan;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const PlannedImage& img = images[i];
        if (img.in_place) continue;
        if (i == lowest) {
            const std::uint64_t head = std::min<std::uint64_t>(sector_size, img.size);
            plan.held_back = WritePiece{i, 0, head};
            if (img.size > head) plan.pieces.push_back(WritePiece{i, head, img.size - head});
        } else {
            plan.pieces.push_back(WritePiece{i, 0, img.size});
        }
    }
    return plan;
}

std::uint32_t WriteSet::offset_of(const WritePiece& piece) const {
    return static_cast<std::uint32_t>(planned[piece.image].offset + piece.start);
}

std::string display_name(std::string path) {
    auto at = path.find("bin_rep");
    if (at != std::string::npos) path.replace(at, 7, "bin");
    return path;
}

std::optional<WriteSet> plan_write(WriteStep& step, const WritePlanRules& rules) {
    zantool::Loader& loader = step.loader;
    const MyParam& param = step.param;
    WriteSet set;
    set.sector = rules.layout.sector_size;
    const std::uint32_t sector = set.sector;

    // Sizes and checks, before any block is sent.
    LayoutChecker checker(rules.layout, std::string(step.chip));
    set.images.reserve(param.addr_filename.size());
    for (const auto& img : param.addr_filename) {
        step.at("image read", img.offset);
        set.images.emplace_back(img.path);
        const ImageSource::Digests digests = set.images.back().digests();
        step.at("check", img.offset);
        step.log(fmt::format("address/file: {} {}\n", img.offset, img.path));
        set.planned.push_back({img.offset, set.images.back().size(), false});
        set.md5s.push_back(digests.md5);
        set.sha256s.push_back(digests.sha256);
        checker.check(img.path, img.offset, set.planned.back().size);
    }

    // Images already in the chip, when the settings ask to skip them. Never on
    // a secured chip: its flash may hold ciphertext, and its answers are
    // what secure download mode allows, not a proof of the content.
    if (rules.skip_unchanged && step.options.may_skip_unchanged && !loader.secure_download_mode) {
        for (std::size_t i = 0; i < set.planned.size(); ++i) {
            PlannedImage& img = set.planned[i];
            step.at("unchanged check", img.offset);
            if (step.stopped()) return std::nullopt;
            img.in_place = loader.flash_md5sum(img.offset, static_cast<std::uint32_t>(img.size)) == set.md5s[i];
            if (img.in_place)
                step.log(fmt::format("Skipped {} at 0x{:08x}: the flash already holds it (MD5 {}).\n",
                                     display_name(param.addr_filename[i].path), img.offset, set.md5s[i]));
        }
    }

    // The order of the writes: the lowest image's first sector goes last.
    set.plan = plan_writes(set.planned, sector);
    set.order = set.plan.pieces;
    if (set.plan.held_back) set.order.push_back(*set.plan.held_back);

    // What goes on the wire: the shared compressed copy, or the padded file.
    set.compressed.assign(set.order.size(), nullptr);
    // Without the stub the second generation writes an image off the sector
    // grid from its sector start, behind as many 0xFF bytes.
    set.lead.assign(set.order.size(), 0);
    for (std::size_t k = 0; k < set.order.size(); ++k) {
        const WritePiece& piece = set.order[k];
        const std::uint32_t image_offset = set.planned[piece.image].offset;
        const std::uint64_t at = image_offset + piece.start;
        if (step.options.second_generation && param.no_stub && piece.start == 0 && at % sector != 0)
            set.lead[k] = static_cast<std::uint32_t>(at % sector);
        if (param.compress && set.lead[k] != 0) {
            step.at("compress", image_offset);
            // Its stream differs from the image's own: made here, not shared.
            zantool::Bytes led(set.lead[k] + piece.length, 0xFF);
            set.images[piece.image].read(piece.start, std::span(led).subspan(set.lead[k]));
            set.compressed[k] = std::make_shared<const zantool::Bytes>(deflate_best(std::move(led)));
            set.total += set.compressed[k]->size();
        } else if (param.compress) {
            step.at("compress", image_offset);
            // Mostly made by now, while the chip was reached (DeflatePrefetch);
            // a stop ends the wait for the rest at once.
            if (step.stopped()) return std::nullopt;
            set.compressed[k] = deflated_piece(DeflateCache::shared(), set.images[piece.image],
                                               set.sha256s[piece.image], piece.start, piece.length, step.stopped);
            if (!set.compressed[k]) return std::nullopt;
            set.total += set.compressed[k]->size();
        } else {
            set.total += set.lead[k] + piece.length;
        }
    }
    if (param.compress) {
        const DeflateCache::Stats made = DeflateCache::shared().stats();
        step.log(fmt::format("Compressed streams of this process so far: {} compressed in {:.3f} s CPU, {} read back "
                             "from stored copies\n",
                             made.compressed, made.compress_cpu_s, made.loaded));
    }

    // Erase notices.
    for (const PlannedImage& img : set.planned) {
        if (img.in_place) continue;
        if (img.offset % sector != 0)
            console_line(fmt::format("WARNING: Flash address {:#010x} is not aligned to a {:#x} byte flash sector. "
                                     "{:#x} bytes before this address will be erased.",
                                     img.offset, sector, img.offset % sector));
        const SectorRange r = sector_range(img.offset, img.size, sector);
        console_line(fmt::format("Flash will be erased from {:#010x} to {:#010x}...", r.first, r.last));
    }
    return set;
}

} // namespace quorben::engine
