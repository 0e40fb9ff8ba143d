/*
 * Searches the constant eFuse tables and derives key lengths, purposes and register addresses from
 * them. Field, block and slot searches filter by model first, because a name such as WR_DIS or
 * BLOCK3 has several rows with different layouts. The pointers returned refer to the static
 * tables, so callers do not free them.
 */
#include "link/efuse/efuse_tables.h"

namespace zanefuse {

// Indexing by enum value works because models_in_chip_order is asserted at compile time.
const ModelDef& model_def(ChipId m) { return kModels[static_cast<std::size_t>(m)]; }

const ModelDef* find_model(std::string_view name) {
    const zantool::ChipInfo* c = zantool::find_chip(name);
    return c ? &model_def(c->id) : nullptr;
}

// ZAN50 has ChipId value 1, so its bit is 0x2 and kLegacy is 0x3.
bool in_model(ModelSet set, ChipId m) { return (set & bit(m)) != 0; }

std::vector<const FieldDef*> fields_of(ChipId m) {
    std::vector<const FieldDef*> out;
    for (const auto& f : kFields)
        if (in_model(f.models, m)) out.push_back(&f);
    return out;
}

const FieldDef* find_field(ChipId m, std::string_view name) {
    for (const auto& f : kFields)
        if (in_model(f.models, m) && f.name == name) return &f;
    return nullptr;
}

std::vector<const BlockDef*> blocks_of(ChipId m) {
    std::vector<const BlockDef*> out;
    for (const auto& b : kBlocks)
        if (in_model(b.models, m)) out.push_back(&b);
    return out;
}

const BlockDef* find_block(ChipId m, std::string_view name) {
    for (const auto& b : kBlocks)
        if (in_model(b.models, m) && (b.name == name || (!b.alias.empty() && b.alias == name))) return &b;
    return nullptr;
}

std::vector<const KeySlotDef*> key_slots_of(ChipId m) {
    std::vector<const KeySlotDef*> out;
    for (const auto& s : kKeySlots)
        if (in_model(s.models, m)) out.push_back(&s);
    return out;
}

const PurposeDef* find_purpose(std::string_view name) {
    for (const auto& p : kPurposes)
        if (p.name == name) return &p;
    return nullptr;
}

const PurposeDef* find_purpose(std::uint8_t code) {
    for (const auto& p : kPurposes)
        if (p.code == code) return &p;
    return nullptr;
}

const KeyNameDef* find_legacy_key_name(std::string_view name) {
    for (const auto& k : kLegacyKeyNames)
        if (k.name == name) return &k;
    return nullptr;
}

std::vector<std::size_t> key_file_bytes(ChipId m, std::string_view purpose, std::uint64_t coding_scheme) {
    if (in_model(kLegacy, m)) {
        // kLegacy includes ZAN7100, which has no key blocks and so gets an empty list.
        if (!find_legacy_key_name(purpose) || !in_model(kZan50, m)) return {};
        if (coding_scheme == kCodingNone) return {kBlockBytes};
        if (coding_scheme == kCodingThreeFour) return {kBlockBytes * 3 / 4};
        return {};
    }
    const PurposeDef* p = find_purpose(purpose);
    if (!p) return {};
    if (m == ChipId::ZAN50R1) {
        // Its key slots are fixed halves of one block.
        for (const KeySlotDef* s : key_slots_of(m)) {
            if (s->fixed_purpose != purpose) continue;
            const std::size_t half = std::size_t{s->words} * 4;
            // SECURE_BOOT_DIGEST gives 16 and 32, the derived flash key only 16.
            if (p->key_bytes == 0) return {half, kBlockBytes};
            return {half};
        }
        return {};
    }
    // The generic blocks take the purposes of whole-block keys.
    if (p->key_bytes != kBlockBytes) return {};
    return {p->key_bytes};
}

std::string_view flash_key_purpose(ChipId m) {
    if (in_model(kLegacy, m)) return "flash_encryption";
    // Generic slots have no fixed purpose, so only ZAN50-R1 finds a match here and the other newer
    // models get the default.
    for (const KeySlotDef* s : key_slots_of(m))
        if (s->fixed_purpose.starts_with("XTS_AES")) return s->fixed_purpose;
    return "XTS_AES_128_KEY";
}

std::string_view secure_boot_key_purpose(ChipId m, int secure_boot_version) {
    // Any version other than 1 selects secure_boot_v2.
    if (in_model(kLegacy, m)) return secure_boot_version == 1 ? "secure_boot_v1" : "secure_boot_v2";
    for (const KeySlotDef* s : key_slots_of(m))
        if (s->fixed_purpose.starts_with("SECURE_BOOT_DIGEST")) return s->fixed_purpose;
    return "SECURE_BOOT_DIGEST0";
}

// With read_offset 0x40, block 4 word 2 lies at efuse_base + 0x40 + 128 + 8, that is efuse_base +
// 0xC8.
std::uint32_t read_address(const ModelDef& m, unsigned block, unsigned word) {
    return m.efuse_base + m.read_offset + static_cast<std::uint32_t>(block * kBlockBytes + word * 4);
}

} // namespace zanefuse
