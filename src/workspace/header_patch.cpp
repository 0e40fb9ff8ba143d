/*
 * Writes the mode and frequency codes picked by two table indices into an image header, and looks
 * up in the chip table whether an image at a given offset gets that patch.
 */
#include "workspace/header_patch.h"

#include "link/image_header.h"

namespace quorben::workspace {

std::optional<std::uint8_t> patch_header(std::span<std::uint8_t> image, int mode_index, int speed_index) {
    auto header = zantool::ImageHeader::of(image);
    if (!header || mode_index < 0 || mode_index >= static_cast<int>(mode_list.size()) || speed_index < 0 ||
        speed_index >= static_cast<int>(speed_list_d.size()))
        return std::nullopt;
    header->set_mode_code(mode_list[static_cast<std::size_t>(mode_index)]);
    // Speed index 3 gives code 0xF, so a byte 3 of 0x20 becomes 0x2F.
    header->set_frequency_code(speed_list_d[static_cast<std::size_t>(speed_index)]);
    return header->size_and_frequency();
}

bool is_bootloader_entry(std::string_view chip, std::uint32_t offset, PatchUse use) {
    const zantool::ChipInfo* c = zantool::find_chip(chip);
    // An unknown chip name gives false for both uses.
    if (c == nullptr || c->bootloader_offset != offset) return false;
    return use == PatchUse::WorkingCopy ? c->patch_working_copy : c->patch_combined;
}

} // namespace quorben::workspace
