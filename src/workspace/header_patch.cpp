#include "workspace/header_patch.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace quorben::workspace {

std::optional<std::uint8_t> patch_header(std::span<std::uint8_t> image, int mode_index, int speed_index) {
    if (image.size() < kHeaderSize || mode_index < 0 || mode_index >= static_cast<int>(mode_list.size()) ||
        speed_index < 0 || speed_index >= static_cast<int>(speed_list_d.size()))
        return std::nullopt;
    const std::uint8_t size_code = image[3] >> 4;
    const auto byte3 =
        static_cast<std::uint8_t>((size_code << 4) | speed_list_d[static_cast<std::size_t>(speed_index)]);
    image[2] = mode_list[static_cast<std::size_t>(mode_index)];
    image[3] = byte3;
    return byte3;
}

std::string_view catalogue_model(std::string_view chip) {
    std::string key;
    for (const char c : chip)
        if (c != '-') key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    const auto it = std::find_if(kBootloaderEntries.begin(), kBootloaderEntries.end(),
                                 [&](const BootloaderEntry& e) { return e.chip == key; });
    return it == kBootloaderEntries.end() ? std::string_view{} : it->chip;
}

bool is_bootloader_entry(std::string_view chip, std::uint32_t offset, PatchUse use) {
    const std::string_view model = catalogue_model(chip);
    for (const BootloaderEntry& e : kBootloaderEntries)
        if (e.chip == model && e.offset == offset)
            return use == PatchUse::WorkingCopy ? e.patch_working_copy : e.patch_combined;
    return false;
}

} // namespace quorben::workspace
