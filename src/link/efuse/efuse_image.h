// The words of every eFuse block of one chip as last read, and the pure rules
// of burning them: decoding fields, key byte order, and planning a burn that
// respects one-time-programmable bits and write protection.
#pragma once

#include "link/checksums.h"
#include "link/efuse/efuse_tables.h"

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zanefuse {

using BlockWords = std::array<std::uint32_t, kWordsPerBlock>;

class EfuseImage {
public:
    explicit EfuseImage(const ModelDef& model);

    const ModelDef& model() const { return *model_; }
    std::vector<BlockWords>& blocks() { return blocks_; }
    const std::vector<BlockWords>& blocks() const { return blocks_; }

    [[nodiscard]] std::uint64_t field(const FieldDef& f) const;
    [[nodiscard]] std::uint64_t field(std::string_view name) const; // throws EfuseError when unknown
    [[nodiscard]] bool write_protected(int wr_dis_bit) const;
    [[nodiscard]] bool read_protected(int rd_dis_bit) const;

    bool field_writeable(const FieldDef& f) const { return !write_protected(f.wr_dis_bit); }
    [[nodiscard]] bool block_readable(const BlockDef& b) const;
    [[nodiscard]] bool block_writeable(const BlockDef& b) const;
    [[nodiscard]] bool slot_empty(const KeySlotDef& s) const;

    // Bytes of a block in storage order (word 0 least significant byte first).
    [[nodiscard]] std::array<std::uint8_t, kBlockBytes> block_bytes(unsigned block) const;
    // "00 1f ..." : the text form of a block.
    [[nodiscard]] std::string block_text(unsigned block) const;

private:
    const ModelDef* model_;
    std::vector<BlockWords> blocks_;
};

// Bit helpers on a block's words (bit 0 = word 0 bit 0).
[[nodiscard]] std::uint64_t get_bits(const BlockWords& words, unsigned first_bit, unsigned width);
void or_bits(BlockWords& words, unsigned first_bit, unsigned width, std::uint64_t value);

// Key files are stored reversed: the slot's first byte (word 0, least
// significant byte) is the file's last byte. Reading a block's text back and
// reversing its pieces gives the file again.
[[nodiscard]] BlockWords key_to_slot_words(const KeySlotDef& slot, std::span<const std::uint8_t> key);

// What a burn will program: bits to OR into each block, in two phases so that
// read protection is set only after the data it hides has been checked.
struct BurnPlan {
    std::map<unsigned, BlockWords> data;       // key bytes, field values
    std::map<unsigned, BlockWords> protection; // RD_DIS and WR_DIS bits
    std::vector<std::string> notes;            // "FLASH_CRYPT_CNT already 0x7f", ...
    [[nodiscard]] bool empty() const;
};

class BurnPlanner {
public:
    explicit BurnPlanner(const EfuseImage& image) : image_(image) {}

    // Burns `value` into the field. Bits already set stay set; without force a
    // value that cannot be reached that way is refused.
    void add_field(std::string_view name, std::uint64_t value, bool force);
    // A key file into a block ("BLOCK_KEY1", "BLOCK1") or a ZAN50 key name
    // ("flash_encryption") with a purpose name (empty for the ZAN50 names).
    void add_key(std::string_view block_or_key_name, std::span<const std::uint8_t> key, std::string_view purpose);
    // Sets the WR_DIS bit of a field or block.
    void add_write_protect(std::string_view name);

    const BurnPlan& plan() const { return plan_; }

private:
    void or_into(std::map<unsigned, BlockWords>& target, unsigned block, unsigned first_bit, unsigned width,
                 std::uint64_t value);
    std::uint64_t planned_field(const FieldDef& f) const;
    const EfuseImage& image_;
    BurnPlan plan_;
};

using zantool::crc8_maxim;
[[nodiscard]] std::array<std::uint8_t, 6> mac_bytes(std::uint64_t mac_field);

} // namespace zanefuse
