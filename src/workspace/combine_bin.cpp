/*
 * Builds one flash image from the download list and leaves a text file telling whether images
 * overlapped. Old result files go first; then the images are written in rising offset order into
 * the replacement for the target, with `end` tracking how far the file is filled. Overlaps gather
 * in `report` and in the result, and the text file is written last, so its presence means the
 * image was finished.
 */
#include "workspace/combine_bin.h"

#include "config/file_io.h"
#include "workspace/header_patch.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

namespace quorben::workspace {

namespace fs = std::filesystem;

namespace {

// Writes 0xFF over [from, to) in blocks of at most 64 KiB; an empty range writes nothing.
void fill_ff(const config::FileDescriptor& fd, std::uint64_t from, std::uint64_t to, const fs::path& what) {
    static const std::vector<std::uint8_t> block(1 << 16, 0xFF);
    while (from < to) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, block.size()));
        config::write_all_at(fd, std::span(block.data(), n), from, what);
        from += n;
    }
}

} // namespace

CombineResult combine_bin(const DownloadList& list, const fs::path& target, const FlashSettings& settings,
                          const std::string& chip, const fs::path& combine_dir) {
    std::error_code ec;
    // create_directories also returns false when nothing had to be made, so ec decides whether it
    // failed.
    if (!fs::is_directory(combine_dir) && !fs::create_directories(combine_dir, ec) && ec)
        throw std::system_error(ec, "create " + combine_dir.string());
    for (const auto& entry : fs::directory_iterator(combine_dir)) {
        if (entry.path().filename().string().find(".txt") != std::string::npos) {
            fs::remove_all(entry.path(), ec);
            if (ec) throw std::system_error(ec, "delete " + entry.path().string());
        }
    }

    // The first entry of each offset counts.
    std::map<std::uint32_t, std::string> by_offset;
    // The map also sorts by offset, which the gap filling and the overlap test below rely on.
    for (const DownloadEntry& e : list) by_offset.try_emplace(e.offset, e.path);

    CombineResult result;
    std::string report;
    constexpr auto kMode = config::FileMode::exactly(0644);
    config::replace_file_with(
        target,
        [&](const config::FileDescriptor& fd) {
            std::uint64_t end = 0; // bytes in the file so far
            for (const auto& [offset, path] : by_offset) {
                // An image of 0x3000 bytes at 0 makes end 0x3000: a next one at 0x2000 conflicts,
                // one at 0x4000 gets 0x1000 bytes of 0xFF before it.
                if (end > offset) {
                    result.conflicts.push_back(path);
                    report += path + " has CONFLICTS with other firmware\n";
                    std::puts("WARNING: ADDRESS CONFLICTS BETWEEN TWO FIRMWARE!");
                } else {
                    fill_ff(fd, end, offset, target);
                    end = offset;
                }
                std::vector<std::uint8_t> content =
                    config::read_file_or_throw<std::vector<std::uint8_t>>(path, config::kMaxImageFileBytes);
                std::optional<std::uint8_t> byte3;
                if (settings.patch_enabled() && is_bootloader_entry(chip, offset, PatchUse::Combined))
                    byte3 = patch_header(content, settings.mode, settings.speed);
                if (byte3)
                    std::printf("size_speed : %x\n", *byte3);
                else
                    std::printf("0x%x file no need edit\n", offset);
                config::write_all_at(fd, content, offset, target);
                // An overlapping image may end inside the earlier one, so end must not move back.
                end = std::max<std::uint64_t>(end, std::uint64_t{offset} + content.size());
            }
            result.size = end;
            std::fflush(stdout);
        },
        kMode);

    result.result_file = combine_dir / (report.empty() ? "SUCCESS.txt" : "WARNING.txt");
    config::replace_file(result.result_file, report.empty() ? std::string_view("SUCCESS\n") : std::string_view(report),
                         kMode);
    return result;
}

} // namespace quorben::workspace
