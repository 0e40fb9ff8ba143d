/*
 * Decodes fields and key slots from the block words last read, and plans burns against them
 * without touching the chip. The image must be filled before planning, because a new one is all
 * zero and looks unburnt. BurnPlanner checks each request against the image, and in places against
 * the bits already planned, then ORs new bits into the data or protection map under the block's
 * number. Earlier requests can therefore change the outcome of later ones. A refused request
 * throws before it alters the plan.
 */
#include "link/efuse/efuse_image.h"

#include "link/efuse/efuse_error.h"

#include <algorithm>
#include <cstdio>

namespace zanefuse {

namespace {

std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// A shift by 64 is undefined, so the full width has its own branch; width 7 gives 0x7f.
std::uint64_t width_mask(unsigned width) { return width >= 64 ? ~0ull : ((1ull << width) - 1); }

const FieldDef& required_field(const ModelDef& m, std::string_view name) {
    const FieldDef* f = find_field(m.model, name);
    if (!f) throw EfuseError("unknown eFuse field '" + std::string(name) + "' on " + std::string(m.chip_name));
    return *f;
}

} // namespace

// Goes bit by bit so that a field may cross words: the 48-bit MAC at bit 32 takes word 1 and the
// low half of word 2. Callers keep width at 64 or less and the range inside the block's 256 bits.
std::uint64_t get_bits(const BlockWords& words, unsigned first_bit, unsigned width) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        const unsigned b = first_bit + i;
        if ((words[b / 32] >> (b % 32)) & 1u) v |= 1ull << i;
    }
    return v;
}

// Can only set bits, like a burn; value bits at or above width are ignored.
void or_bits(BlockWords& words, unsigned first_bit, unsigned width, std::uint64_t value) {
    for (unsigned i = 0; i < width; ++i)
        if ((value >> i) & 1u) {
            const unsigned b = first_bit + i;
            words[b / 32] |= 1u << (b % 32);
        }
}

// Keeps a pointer to the model, which must outlive the image.
EfuseImage::EfuseImage(const ModelDef& model) : model_(&model), blocks_(model.block_count) {}

std::uint64_t EfuseImage::field(const FieldDef& f) const { return get_bits(blocks_.at(f.block), f.first_bit, f.width); }

std::uint64_t EfuseImage::field(std::string_view name) const { return field(required_field(*model_, name)); }

// kNoBit has to return first, as a shift by -1 is undefined. The answer comes from the image
// alone, so a lock that is merely planned does not block further requests in the same burn.
bool EfuseImage::write_protected(int wr_dis_bit) const {
    if (wr_dis_bit == kNoBit) return false;
    return ((field("WR_DIS") >> wr_dis_bit) & 1u) != 0;
}

// ZAN7100 has no RD_DIS row, so the lookup would throw there; its single block carries kNoBit and
// returns before it.
bool EfuseImage::read_protected(int rd_dis_bit) const {
    if (rd_dis_bit == kNoBit) return false;
    return ((field("RD_DIS") >> rd_dis_bit) & 1u) != 0;
}

bool EfuseImage::block_readable(const BlockDef& b) const {
    if (b.rd_dis_bit != kNoBit) return !read_protected(b.rd_dis_bit);
    // A block split into slots is readable while no slot of it is protected.
    for (const KeySlotDef* s : key_slots_of(model_->model))
        if (s->block == b.name && read_protected(s->rd_dis_bit)) return false;
    return true;
}

bool EfuseImage::block_writeable(const BlockDef& b) const {
    if (b.wr_dis_bit != kNoBit) return !write_protected(b.wr_dis_bit);
    // Block 0 has no lock of its own, only locks on groups of its fields, so it counts as open.
    // For a split block one open slot is enough: BLOCK3 of ZAN50-R1 stays writeable until WR_DIS
    // bits 23 and 24 are both set.
    bool any_open = b.index == 0;
    for (const KeySlotDef* s : key_slots_of(model_->model))
        if (s->block == b.name && !write_protected(s->wr_dis_bit)) any_open = true;
    return any_open;
}

// Judges by the words read, so callers test read protection as well.
bool EfuseImage::slot_empty(const KeySlotDef& s) const {
    const BlockDef* b = find_block(model_->model, s.block);
    const auto& words = blocks_.at(b->index);
    for (unsigned w = s.first_word; w < s.first_word + s.words; ++w)
        if (words[w] != 0) return false;
    return true;
}

std::array<std::uint8_t, kBlockBytes> EfuseImage::block_bytes(unsigned block) const {
    std::array<std::uint8_t, kBlockBytes> out{};
    const auto& words = blocks_.at(block);
    // Word 0x04030201 gives the bytes 01 02 03 04.
    for (std::size_t i = 0; i < kBlockBytes; ++i) out[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
    return out;
}

std::string EfuseImage::block_text(unsigned block) const { return zantool::to_hex(block_bytes(block), " "); }

// For a 16-byte key in the slot at word 4, key[15] lands in byte 16, the low byte of word 4, and
// key[0] in byte 31. Words outside the slot stay zero, which lets add_key OR two half-block keys
// together. The key must fit between the slot's start and the block's end.
BlockWords key_to_slot_words(const KeySlotDef& slot, std::span<const std::uint8_t> key) {
    BlockWords words{};
    const std::size_t n = key.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t byte_index = slot.first_word * 4u + i;
        words[byte_index / 4] |= std::uint32_t{key[n - 1 - i]} << (8 * (byte_index % 4));
    }
    return words;
}

// Tests the words and not the map sizes, because or_into creates a zeroed entry for a block even
// when the value adds no bit.
bool BurnPlan::empty() const {
    auto none = [](const std::map<unsigned, BlockWords>& m) {
        return std::all_of(m.begin(), m.end(), [](const auto& kv) {
            return std::all_of(kv.second.begin(), kv.second.end(), [](std::uint32_t w) { return w == 0; });
        });
    };
    return none(data) && none(protection);
}

void BurnPlanner::or_into(std::map<unsigned, BlockWords>& target, unsigned block, unsigned first_bit, unsigned width,
                          std::uint64_t value) {
    or_bits(target[block], first_bit, width, value);
}

// The value the field would read once the present plan is burnt: 0x1 in the image and 0x2 planned
// give 0x3.
std::uint64_t BurnPlanner::planned_field(const FieldDef& f) const {
    std::uint64_t v = image_.field(f);
    for (const auto* m : {&plan_.data, &plan_.protection}) {
        auto it = m->find(f.block);
        if (it != m->end()) v |= get_bits(it->second, f.first_bit, f.width);
    }
    return v;
}

void BurnPlanner::add_field(std::string_view name, std::uint64_t value, bool force) {
    const FieldDef& f = required_field(image_.model(), name);
    if ((value & ~width_mask(f.width)) != 0)
        throw EfuseError("value " + hex(value) + " does not fit eFuse field " + std::string(name) + " (" +
                         std::to_string(f.width) + " bits)");
    const std::uint64_t current = planned_field(f);
    const std::uint64_t result = current | value;
    // A counter reading 0x3 accepts 0x7 but refuses 0x4, since the fuses would end at 0x7. With
    // force the request goes on and the merged value is what results.
    if (!force && result != value)
        throw EfuseError("eFuse field " + std::string(name) + " reads " + hex(current) + "; burning " + hex(value) +
                         " would leave " + hex(result) + " (eFuse bits only go from 0 to 1)");
    const std::uint64_t new_bits = value & ~current;
    // Comes before the lock check, so asking for a value that a write-protected field already
    // holds leaves a note and no error.
    if (new_bits == 0) {
        plan_.notes.push_back(std::string(name) + " already " + hex(current));
        return;
    }
    if (image_.write_protected(f.wr_dis_bit))
        throw EfuseError("eFuse field " + std::string(name) + " is write-protected; cannot burn " + hex(value));
    // WR_DIS and RD_DIS bits wait for the second phase, as they would otherwise lock or hide data
    // too early.
    const bool is_protection = f.kind == FieldKind::Mask;
    or_into(is_protection ? plan_.protection : plan_.data, f.block, f.first_bit, f.width, new_bits);
}

// A field gives its own lock bit; a block gives its bit or, lacking one, those of its slots, so
// BLOCK_KEY0 of ZAN50-R1 gives 23 and 24. One lock bit can cover several fields: on ZAN50,
// protecting UART_DOWNLOAD_DIS also locks FLASH_CRYPT_CNT.
void BurnPlanner::add_write_protect(std::string_view name) {
    const ModelDef& m = image_.model();
    std::vector<int> bits;
    if (const FieldDef* f = find_field(m.model, name)) {
        bits.push_back(f->wr_dis_bit);
    } else if (const BlockDef* b = find_block(m.model, name)) {
        if (b->wr_dis_bit != kNoBit) bits.push_back(b->wr_dis_bit);
        for (const KeySlotDef* s : key_slots_of(m.model))
            if (s->block == b->name && b->wr_dis_bit == kNoBit) bits.push_back(s->wr_dis_bit);
    } else {
        throw EfuseError("unknown eFuse field or block '" + std::string(name) + "' on " + std::string(m.chip_name));
    }
    // BLOCK0 leaves the list empty and an unlockable field puts kNoBit in it. Both must stop here,
    // because the cast below would turn -1 into a position far outside the block.
    if (bits.empty() || std::find(bits.begin(), bits.end(), kNoBit) != bits.end())
        throw EfuseError("eFuse " + std::string(name) + " has no write protection bit");
    const FieldDef& wr = required_field(m, "WR_DIS");
    for (int b : bits) or_into(plan_.protection, wr.block, wr.first_bit + static_cast<unsigned>(b), 1, 1);
}

// Works in three stages: the model family settles slot, length, purpose and secrecy; then the
// checks run; only then does the plan change. Key bytes and purpose go into the data phase, the
// lock bits into the protection phase.
void BurnPlanner::add_key(std::string_view target, std::span<const std::uint8_t> key, std::string_view purpose_name) {
    const ModelDef& m = image_.model();
    const std::string where = std::string(target) + " on " + std::string(m.chip_name);
    const KeySlotDef* slot = nullptr;
    const FieldDef* purpose_field = nullptr;
    std::uint8_t purpose_code = 0;
    bool secret = true;
    std::size_t want_bytes = 32;
    std::size_t keep_bytes = 0; // 0: the whole file

    const auto slots = key_slots_of(m.model);
    auto slot_of_block = [&](std::string_view block_name, std::string_view fixed) -> const KeySlotDef* {
        for (const KeySlotDef* s : slots)
            if (s->block == block_name && (fixed.empty() || s->fixed_purpose == fixed)) return s;
        return nullptr;
    };

    if (in_model(kLegacy, m.model)) {
        std::string_view block_name = target;
        // A key name also decides secrecy, so secure_boot_v2 stays readable, while a plain block
        // name such as BLOCK2 is treated as secret.
        if (const KeyNameDef* k = find_legacy_key_name(target)) {
            block_name = k->block;
            secret = k->read_protect;
        }
        const BlockDef* b = find_block(m.model, block_name);
        if (b) slot = slot_of_block(b->name, "");
        // BLOCK3 of ZAN50 exists but has no key slot, so it ends here like an unknown name.
        if (!slot) throw EfuseError("no key block named " + where);
        // Every ZAN50 key block is coded alike; the same lengths a secured
        // download checks before it burns anything.
        const std::uint64_t scheme = image_.field("CODING_SCHEME");
        const std::vector<std::size_t> fits = key_file_bytes(m.model, "flash_encryption", scheme);
        if (fits.empty())
            throw EfuseError("keys cannot be burnt under CODING_SCHEME " + std::to_string(scheme) + " (" + where + ")");
        want_bytes = fits.front();
    } else {
        const BlockDef* b = find_block(m.model, target);
        if (!b) throw EfuseError("no key block named " + where);
        const PurposeDef* p = find_purpose(purpose_name);
        if (!p) throw EfuseError("unknown key purpose '" + std::string(purpose_name) + "' for " + where);
        secret = p->secret;
        if (m.model == ChipId::ZAN50R1) {
            // Both halves share one block, so the purpose picks the slot: SECURE_BOOT_DIGEST leads
            // to words 4-7.
            slot = slot_of_block(b->name, p->name);
            if (!slot) throw EfuseError("purpose " + std::string(p->name) + " is not available in " + where);
            want_bytes = 16;
            if (p->name == "SECURE_BOOT_DIGEST") keep_bytes = 16;
        } else {
            slot = slot_of_block(b->name, "");
            if (!slot) throw EfuseError(where + " is not a key block");
            // Turns away USER and SECURE_BOOT_DIGEST, whose key_bytes is 0, and the 16-byte
            // ZAN50-R1 flash key.
            if (p->key_bytes != 32)
                throw EfuseError("purpose " + std::string(p->name) + " is not available on " +
                                 std::string(m.chip_name));
            purpose_field = &required_field(m, slot->purpose_field);
            purpose_code = p->code;
        }
    }

    std::span<const std::uint8_t> bytes = key;
    // Only the ZAN50-R1 digest takes two lengths; a 20-byte digest file falls through to the error
    // below.
    if (keep_bytes != 0 && (key.size() == 16 || key.size() == 32)) {
        bytes = key.first(keep_bytes);
    } else if (key.size() != want_bytes) {
        throw EfuseError("key file for " + where + " holds " + std::to_string(key.size()) + " bytes; " +
                         std::to_string(want_bytes) + " expected");
    }

    const BlockDef* b = find_block(m.model, slot->block);
    const BlockWords words = key_to_slot_words(*slot, bytes);
    // The same key read back from an unprotected slot (a provisioning that
    // stopped before the protection step) only needs its protection now.
    bool same_key = !image_.read_protected(slot->rd_dis_bit) && !image_.slot_empty(*slot);
    for (unsigned w = slot->first_word; same_key && w < slot->first_word + slot->words; ++w)
        same_key = image_.blocks().at(b->index)[w] == words[w];
    // If the key is already in place its words are not burnt again, so a write-protected slot is
    // no obstacle.
    if (!same_key) {
        if (image_.write_protected(slot->wr_dis_bit)) throw EfuseError(where + " is write-protected");
        if (!image_.slot_empty(*slot) || image_.read_protected(slot->rd_dis_bit))
            throw EfuseError(where + " already holds a key");
    }
    // The image does not show keys planned earlier in this burn. Only the slot's own words are
    // compared, so both halves of a split block can be filled together.
    if (auto it = plan_.data.find(b->index); it != plan_.data.end())
        for (unsigned w = slot->first_word; w < slot->first_word + slot->words; ++w)
            if (it->second[w] != 0) throw EfuseError(where + " is given two keys in one burn");
    if (purpose_field) {
        // Purpose bits can only be added: code 8 over an existing 4 would read 12, a different
        // purpose. A matching purpose passes even when its field is locked.
        const std::uint64_t cur = planned_field(*purpose_field);
        if (cur != 0 && cur != purpose_code)
            throw EfuseError(std::string(purpose_field->name) + " already holds another purpose (" + where + ")");
        if (cur == 0 && image_.write_protected(purpose_field->wr_dis_bit))
            throw EfuseError(std::string(purpose_field->name) + " is write-protected (" + where + ")");
    }
    // Without this check the key would be burnt and then stay readable for good.
    if (secret && image_.write_protected(required_field(m, "RD_DIS").wr_dis_bit))
        throw EfuseError("RD_DIS is write-protected; cannot read-protect " + where);

    if (!same_key) {
        auto& data = plan_.data[b->index];
        for (std::size_t w = 0; w < kWordsPerBlock; ++w) data[w] |= words[w];
    }
    if (purpose_field)
        or_into(plan_.data, purpose_field->block, purpose_field->first_bit, purpose_field->width, purpose_code);

    const FieldDef& wr = required_field(m, "WR_DIS");
    or_into(plan_.protection, wr.block, wr.first_bit + static_cast<unsigned>(slot->wr_dis_bit), 1, 1);
    // Locks the purpose too; otherwise a later burn could turn 4 into 12.
    if (purpose_field)
        or_into(plan_.protection, wr.block, wr.first_bit + static_cast<unsigned>(purpose_field->wr_dis_bit), 1, 1);
    if (secret) {
        const FieldDef& rd = required_field(m, "RD_DIS");
        or_into(plan_.protection, rd.block, rd.first_bit + static_cast<unsigned>(slot->rd_dis_bit), 1, 1);
    }
}

// Most significant byte first: 0x010203040506 gives 01 02 03 04 05 06, and bits from 48 up are
// dropped.
std::array<std::uint8_t, 6> mac_bytes(std::uint64_t mac_field) {
    std::array<std::uint8_t, 6> out{};
    for (int i = 0; i < 6; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(mac_field >> (8 * (5 - i)));
    return out;
}

} // namespace zanefuse
