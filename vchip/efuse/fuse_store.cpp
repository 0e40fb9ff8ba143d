/*
 * Holds the fuse bits in memory and mirrors them to efuse.json. Construction picks the model's
 * layout, then loads the file or, failing that, burns a fresh chip from the configuration and
 * saves it. After that bits are only ORed in, so a burnt fuse stays set. Locks are not checked
 * here: the controller does so before it calls burn(), which saves at once, while burn_field() and
 * burn_slot() leave saving to their caller.
 */
#include "fuse_store.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vchip {

namespace {

// The chip's own CRC of its MAC; the host computes its own.
std::uint8_t crc8_maxim(std::span<const std::uint8_t> data) {
    // Works low bit first, with 0x8C as the reflected polynomial. The single byte 0x01 gives 0x5E.
    std::uint8_t crc = 0;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : static_cast<std::uint8_t>(crc >> 1);
    }
    return crc;
}

// Goes bit by bit because a field may cross words: MAC, at bit 32 and 48 wide, takes all of word 1
// and half of word 2. The width must not exceed 64.
std::uint64_t bits_of(const FuseBlock& w, unsigned first, unsigned width) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        if ((w[(first + i) / 32] >> ((first + i) % 32)) & 1u) v |= std::uint64_t{1} << i;
    return v;
}

// Zeros in v clear nothing: writing 2 to a field that holds 1 leaves 3. Bits of v above the width
// are ignored.
void set_bits(FuseBlock& w, unsigned first, unsigned width, std::uint64_t v) {
    for (unsigned i = 0; i < width; ++i)
        if ((v >> i) & 1u) w[(first + i) / 32] |= 1u << ((first + i) % 32);
}

// Bytes go out low byte first within each word, so a word of 0x12345678 is written as 78 56 34 12.
// parse_block_text() relies on the same order.
std::string block_text(const FuseBlock& w) {
    std::string out;
    char buf[4];
    for (unsigned i = 0; i < 32; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", static_cast<unsigned>((w[i / 4] >> (8 * (i % 4))) & 0xFF));
        out += buf;
    }
    return out;
}

bool parse_block_text(const std::string& text, FuseBlock& w) {
    FuseBlock out{};
    unsigned i = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        if (i >= 32 || at + 2 > text.size()) return false;
        // A pair such as zz makes stoul throw, which load() turns into its own error.
        const unsigned long b = std::stoul(text.substr(at, 2), nullptr, 16);
        out[i / 4] |= static_cast<std::uint32_t>(b) << (8 * (i % 4));
        ++i;
        at += 2;
    }
    w = out;
    return i == 32;
}

} // namespace

FuseStore::FuseStore(const EfuseConfig& cfg, std::filesystem::path state_dir)
    : cfg_(cfg), state_dir_(std::move(state_dir)), layout_(chip_layout(cfg.model)) {
    if (!layout_) throw std::invalid_argument("no eFuse layout for chip model " + cfg_.model);
    // load() returns false when the file cannot be opened or names another model; the fresh chip
    // then replaces that file. A damaged file throws instead and the store is not built.
    if (!load()) {
        init_fresh();
        save();
    }
}

std::uint64_t FuseStore::field(const std::string& name) const {
    const ChipFuse* f = layout_->fuse(name);
    return f ? bits_of(blocks_[0], f->first_bit, f->width) : 0;
}

// Keys lie in the fuses in reverse byte order. For 16 bytes from a slot starting at word 4,
// out[15] is block byte 16 and out[0] is block byte 31. The caller must not ask for more bytes
// than the slot holds.
std::vector<std::uint8_t> FuseStore::slot_key(const ChipKeySlot& slot, std::size_t bytes) const {
    std::vector<std::uint8_t> out(bytes);
    const auto& w = blocks_[slot.block];
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::size_t byte = slot.first_word * 4 + i;
        out[bytes - 1 - i] = static_cast<std::uint8_t>(w[byte / 4] >> (8 * (byte % 4)));
    }
    return out;
}

bool FuseStore::read_hidden(unsigned block, unsigned word) const {
    const ChipFuse* rd = layout_->fuse("RD_DIS");
    if (!rd) return false;
    const std::uint64_t rd_dis = bits_of(blocks_[0], rd->first_bit, rd->width);
    // A slot's bit hides that slot's words alone, so half of a shared block can stay readable. The
    // block-wide bit below covers blocks without slots.
    for (const auto& s : layout_->slots)
        if (s.block == block && word >= s.first_word && word < s.first_word + s.words && ((rd_dis >> s.rd_dis) & 1u))
            return true;
    const int whole = layout_->blocks[block].rd_dis;
    return whole >= 0 && ((rd_dis >> whole) & 1u);
}

void FuseStore::burn(unsigned block, const FuseBlock& bits) {
    for (unsigned w = 0; w < 8; ++w) blocks_[block][w] |= bits[w];
    save();
}

// A name the model lacks is ignored without an error, so callers need not test for each optional
// fuse.
void FuseStore::burn_field(const std::string& name, std::uint64_t value) {
    const ChipFuse* f = layout_->fuse(name);
    if (f) set_bits(blocks_[0], f->first_bit, f->width, value);
}

// Stores the key reversed, as slot_key() expects, and then write-locks the slot. The key must fit
// the slot, and the slot must be blank, or old and new bits would mix. Read protection is left to
// the caller.
void FuseStore::burn_slot(const ChipKeySlot& slot, std::span<const std::uint8_t> key, std::uint8_t purpose) {
    auto& w = blocks_[slot.block];
    for (std::size_t i = 0; i < key.size(); ++i) {
        const std::size_t byte = slot.first_word * 4 + i;
        w[byte / 4] |= std::uint32_t{key[key.size() - 1 - i]} << (8 * (byte % 4));
    }
    if (!slot.purpose_fuse.empty()) burn_field(slot.purpose_fuse, purpose);
    burn_field("WR_DIS", std::uint64_t{1} << slot.wr_dis);
}

void FuseStore::init_fresh() {
    // Everything below only adds bits, so the blocks must start from zero.
    blocks_ = {};
    const auto& m = cfg_.mac;
    std::uint64_t mac = 0;
    // The first MAC byte ends up on top, the order EfuseDevice::mac() unpacks.
    for (std::uint8_t b : m) mac = (mac << 8) | b;
    std::uint8_t crc = crc8_maxim(m);
    if (cfg_.bad_mac_crc) crc ^= 0x5A;
    burn_field("MAC", mac);
    burn_field("MAC_CRC", crc);
    burn_field("WR_DIS", std::uint64_t{1} << layout_->fuse("MAC")->wr_dis); // locked at the factory
    // This family has no key slots, so the code below must not reach slots.front().
    if (layout_->family == FuseFamily::FirstGen) return;
    if (cfg_.download_disabled)
        burn_field(layout_->family == FuseFamily::Zan50 ? "UART_DOWNLOAD_DIS" : "DIS_DOWNLOAD_MODE", 1);
    if (cfg_.secure_download_mode) burn_field("ENABLE_SECURITY_DOWNLOAD", 1);
    if (!cfg_.already_secured) return;
    // A chip provisioned elsewhere: keys nobody here knows, both features on.
    std::vector<std::uint8_t> key(layout_->family == FuseFamily::R1 ? 16 : 32);
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    const ChipKeySlot& key_slot = layout_->slots.front();
    burn_slot(key_slot, key, kPurposeXts128);
    burn_field("RD_DIS", std::uint64_t{1} << key_slot.rd_dis);
    std::vector<std::uint8_t> boot(layout_->family == FuseFamily::R1 ? 16 : 32);
    RAND_bytes(boot.data(), static_cast<int>(boot.size()));
    if (layout_->family == FuseFamily::Zan50) {
        // All seven bits are set, so the counter has no fuse left to burn.
        burn_field("FLASH_CRYPT_CNT", 0x7F);
        burn_field("FLASH_CRYPT_CONFIG", 0xF);
        burn_field("ABS_DONE_0", 1);
        burn_slot(layout_->slots[1], boot, 0);
        burn_field("RD_DIS", std::uint64_t{1} << layout_->slots[1].rd_dis);
    } else {
        burn_field("SPI_BOOT_CRYPT_CNT", 7);
        burn_field("SECURE_BOOT_EN", 1);
        // Unlike the flash key, this slot gets no RD_DIS bit, so it stays readable.
        burn_slot(layout_->slots[1], boot, kPurposeDigest0);
    }
}

bool FuseStore::load() {
    const auto path = state_dir_ / "efuse.json";
    std::ifstream in(path);
    if (!in) return false;
    nlohmann::json j;
    try {
        in >> j;
        if (j.value("model", "") != cfg_.model) return false;
        blocks_ = {};
        const auto& blocks = j.at("blocks");
        for (std::size_t b = 0; b < layout_->blocks.size(); ++b) {
            const auto& name = layout_->blocks[b].name;
            // A block absent from the file stays all zeros, while a present one must hold exactly
            // 32 bytes.
            if (blocks.contains(name) && !parse_block_text(blocks.at(name).get<std::string>(), blocks_[b]))
                throw std::invalid_argument("bad block text for " + name);
        }
        // Fields may be edited by hand to set bits (a test preparing a chip):
        // like a burn, an edit can only add bits.
        if (j.contains("fields"))
            for (const auto& [name, value] : j.at("fields").items())
                if (value.is_number_unsigned()) burn_field(name, value.get<std::uint64_t>());
    } catch (const std::exception& e) {
        // Burnt fuses never come back as zeros: a damaged file stops the chip.
        throw std::runtime_error(path.string() + " is unreadable (" + e.what() +
                                 "); remove it to start with fresh fuses");
    }
    return true;
}

void FuseStore::save() const {
    nlohmann::json j;
    j["model"] = cfg_.model;
    nlohmann::json fields = nlohmann::json::object();
    // These values repeat bits of block 0 in readable form; key blocks appear only in the hex text
    // below.
    for (const auto& f : layout_->fuses) fields[f.name] = bits_of(blocks_[0], f.first_bit, f.width);
    j["fields"] = fields;
    nlohmann::json blocks = nlohmann::json::object();
    for (std::size_t b = 0; b < layout_->blocks.size(); ++b) {
        blocks[layout_->blocks[b].name] = block_text(blocks_[b]);
    }
    j["blocks"] = blocks;
    std::error_code ec;
    std::filesystem::create_directories(state_dir_, ec);
    const auto path = state_dir_ / "efuse.json";
    // Written beside the real file and then renamed over it, so a failed write leaves the previous
    // fuses in place.
    const auto tmp = state_dir_ / "efuse.json.tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump(2) << "\n";
        // Flushed before the test so that an error in buffered data shows up here. Failures are
        // reported but not thrown, and the chip goes on with the bits in memory.
        out.flush();
        if (!out) {
            std::fprintf(stderr, "quorben-vchip: cannot write %s\n", tmp.c_str());
            return;
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) std::fprintf(stderr, "quorben-vchip: cannot replace %s: %s\n", path.c_str(), ec.message().c_str());
}

} // namespace vchip
