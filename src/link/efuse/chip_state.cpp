/*
 * Answers single questions about a chip's fuses from block 0, read with plain register reads
 * through the loader. Each public function builds its own image through block0, so nothing is
 * cached between calls and a later burn is seen by the next one. Only block 0 of that image is
 * filled, so fields of other blocks must not be looked up in it.
 */
#include "link/efuse/chip_state.h"

#include "link/efuse/efuse_image.h"
#include "link/loader.h"

namespace zanefuse {

namespace {

EfuseImage block0(zantool::Loader& loader) {
    const ModelDef& m = model_def(loader.chip().id);
    EfuseImage img(m);
    for (unsigned w = 0; w < kWordsPerBlock; ++w) img.blocks()[0][w] = loader.read_reg(read_address(m, 0, w));
    return img;
}

// A field missing from the model's table gives 0, just like an unburnt one; callers cannot tell
// the two apart.
std::uint64_t field_or_zero(const EfuseImage& img, std::string_view name) {
    const FieldDef* f = find_field(img.model().model, name);
    return f ? img.field(*f) : 0;
}

} // namespace

bool is_flash_encryption_key_valid(zantool::Loader& loader) {
    const EfuseImage img = block0(loader);
    const ChipId m = img.model().model;
    if (m == ChipId::ZAN7100) return false;
    if (m == ChipId::ZAN50 || m == ChipId::ZAN50R1) return (field_or_zero(img, "RD_DIS") & 1u) != 0;
    for (const KeySlotDef* s : key_slots_of(m)) {
        const std::uint64_t p = field_or_zero(img, s->purpose_field);
        const PurposeDef* def = find_purpose(static_cast<std::uint8_t>(p));
        // Both conditions must hold for the same slot: an XTS key that can still be read does not
        // count, nor does a read-protected key with another purpose.
        if (def && def->name.starts_with("XTS_AES") && img.read_protected(s->rd_dis_bit)) return true;
    }
    return false;
}

std::uint32_t get_flash_crypt_config(zantool::Loader& loader) {
    return static_cast<std::uint32_t>(field_or_zero(block0(loader), "FLASH_CRYPT_CONFIG"));
}

std::array<int, 5> get_chip_spi_pads(zantool::Loader& loader) {
    const EfuseImage img = block0(loader);
    std::array<int, 5> out{};
    const char* names[] = {"SPI_PAD_CONFIG_CLK", "SPI_PAD_CONFIG_Q", "SPI_PAD_CONFIG_D", "SPI_PAD_CONFIG_HD",
                           "SPI_PAD_CONFIG_CS0"};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int>(field_or_zero(img, names[i]));
    return out;
}

} // namespace zanefuse
