#include "link/efuse/efuse_tables.h"

namespace zanefuse {

const ModelDef& model_def(ChipId m) { return kModels[static_cast<std::size_t>(m)]; }

const ModelDef* find_model(std::string_view name) {
    const zantool::ChipInfo* c = zantool::find_chip(name);
    return c ? &model_def(c->id) : nullptr;
}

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

std::uint32_t read_address(const ModelDef& m, unsigned block, unsigned word) {
    return m.efuse_base + m.read_offset + static_cast<std::uint32_t>(block * kBlockBytes + word * 4);
}

} // namespace zanefuse
