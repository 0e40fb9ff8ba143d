#include "efuse_device.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vchip {

namespace {

constexpr std::uint32_t kCmdMarker = 0x5A;
constexpr std::uint32_t kOpProgram = 0x02;
constexpr std::uint32_t kDone = 1u << 0;
constexpr std::uint32_t kWriteProtected = 1u << 1;
constexpr std::uint32_t kBadBlock = 1u << 2;
constexpr std::uint32_t kBadCommand = 1u << 3;
constexpr std::uint8_t kPurposeXts128 = 4;
constexpr std::uint8_t kPurposeXts256a = 2;
constexpr std::uint8_t kPurposeXts256b = 3;
constexpr std::uint8_t kPurposeDigest0 = 9;
constexpr std::uint8_t kPurposeDigest2 = 11;
constexpr std::uint32_t kSector = 0x1000;
constexpr unsigned kMaxSignedSectors = 64;

std::uint8_t crc8_maxim(std::span<const std::uint8_t> data) {
    std::uint8_t crc = 0;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : static_cast<std::uint8_t>(crc >> 1);
    }
    return crc;
}

std::uint64_t bits_of(const std::array<std::uint32_t, 8>& w, unsigned first, unsigned width) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        if ((w[(first + i) / 32] >> ((first + i) % 32)) & 1u) v |= std::uint64_t{1} << i;
    return v;
}

void set_bits(std::array<std::uint32_t, 8>& w, unsigned first, unsigned width, std::uint64_t v) {
    for (unsigned i = 0; i < width; ++i)
        if ((v >> i) & 1u) w[(first + i) / 32] |= 1u << ((first + i) % 32);
}

bool odd_bits(std::uint64_t v) { return __builtin_popcountll(v) % 2 == 1; }

std::string block_text(const std::array<std::uint32_t, 8>& w) {
    std::string out;
    char buf[4];
    for (unsigned i = 0; i < 32; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", static_cast<unsigned>((w[i / 4] >> (8 * (i % 4))) & 0xFF));
        out += buf;
    }
    return out;
}

bool parse_block_text(const std::string& text, std::array<std::uint32_t, 8>& w) {
    std::array<std::uint32_t, 8> out{};
    unsigned i = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        if (i >= 32 || at + 2 > text.size()) return false;
        const unsigned long b = std::stoul(text.substr(at, 2), nullptr, 16);
        out[i / 4] |= static_cast<std::uint32_t>(b) << (8 * (i % 4));
        ++i;
        at += 2;
    }
    w = out;
    return i == 32;
}

} // namespace

EfuseDevice::EfuseDevice(const EfuseConfig& cfg, std::filesystem::path state_dir)
    : cfg_(cfg), state_dir_(std::move(state_dir)), layout_(chip_layout(cfg.model)) {
    if (!layout_) throw std::invalid_argument("no eFuse layout for chip model " + cfg_.model);
    base_ = layout_->base;
    mac_reg_ = base_ + layout_->window + 4;
    if (!load()) {
        init_fresh();
        save();
    }
    rom_ = live_state();
}

void EfuseDevice::burn_field(const std::string& name, std::uint64_t value) {
    const ChipFuse* f = layout_->fuse(name);
    if (f) set_bits(blocks_[0], f->first_bit, f->width, value);
}

void EfuseDevice::burn_slot(const ChipKeySlot& slot, std::span<const std::uint8_t> key, std::uint8_t purpose) {
    auto& w = blocks_[slot.block];
    for (std::size_t i = 0; i < key.size(); ++i) {
        const std::size_t byte = slot.first_word * 4 + i;
        w[byte / 4] |= std::uint32_t{key[key.size() - 1 - i]} << (8 * (byte % 4));
    }
    if (!slot.purpose_fuse.empty()) burn_field(slot.purpose_fuse, purpose);
    burn_field("WR_DIS", std::uint64_t{1} << slot.wr_dis);
}

void EfuseDevice::init_fresh() {
    blocks_ = {};
    const auto& m = cfg_.mac;
    std::uint64_t mac = 0;
    for (std::uint8_t b : m) mac = (mac << 8) | b;
    std::uint8_t crc = crc8_maxim(m);
    if (cfg_.bad_mac_crc) crc ^= 0x5A;
    burn_field("MAC", mac);
    burn_field("MAC_CRC", crc);
    burn_field("WR_DIS", std::uint64_t{1} << layout_->fuse("MAC")->wr_dis); // locked at the factory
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
        burn_field("FLASH_CRYPT_CNT", 0x7F);
        burn_field("FLASH_CRYPT_CONFIG", 0xF);
        burn_field("ABS_DONE_0", 1);
        burn_slot(layout_->slots[1], boot, 0);
        burn_field("RD_DIS", std::uint64_t{1} << layout_->slots[1].rd_dis);
    } else {
        burn_field("SPI_BOOT_CRYPT_CNT", 7);
        burn_field("SECURE_BOOT_EN", 1);
        burn_slot(layout_->slots[1], boot, kPurposeDigest0);
    }
}

bool EfuseDevice::load() {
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

void EfuseDevice::save() const {
    nlohmann::json j;
    j["model"] = cfg_.model;
    nlohmann::json fields = nlohmann::json::object();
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
    const auto tmp = state_dir_ / "efuse.json.tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump(2) << "\n";
        out.flush();
        if (!out) {
            std::fprintf(stderr, "quorben-vchip: cannot write %s\n", tmp.c_str());
            return;
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) std::fprintf(stderr, "quorben-vchip: cannot replace %s: %s\n", path.c_str(), ec.message().c_str());
}

bool EfuseDevice::read_hidden(unsigned block, unsigned word) const {
    const ChipFuse* rd = layout_->fuse("RD_DIS");
    if (!rd) return false;
    const std::uint64_t rd_dis = bits_of(blocks_[0], rd->first_bit, rd->width);
    for (const auto& s : layout_->slots)
        if (s.block == block && word >= s.first_word && word < s.first_word + s.words && ((rd_dis >> s.rd_dis) & 1u))
            return true;
    const int whole = layout_->blocks[block].rd_dis;
    return whole >= 0 && ((rd_dis >> whole) & 1u);
}

std::uint32_t EfuseDevice::read_reg(std::uint32_t addr) const {
    const std::uint32_t off = addr - base_;
    const std::uint32_t window_end = layout_->window + static_cast<std::uint32_t>(layout_->blocks.size()) * 0x20;
    if (off >= layout_->window && off < window_end) {
        const unsigned block = (off - layout_->window) / 0x20;
        const unsigned word = ((off - layout_->window) % 0x20) / 4;
        return read_hidden(block, word) ? 0 : blocks_[block][word];
    }
    if (off >= kPgmData && off < kPgmData + 0x20) return pgm_data_[(off - kPgmData) / 4];
    if (off == kPgmStatus) return status_;
    return 0;
}

bool EfuseDevice::write_reg(std::uint32_t addr, std::uint32_t value) {
    const std::uint32_t off = addr - base_;
    if (off >= kPgmData && off < kPgmData + 0x20) {
        pgm_data_[(off - kPgmData) / 4] = value;
        return true;
    }
    if (off == kPgmCmd) {
        program(value);
        return true;
    }
    if (off == kPgmStatus) {
        status_ = 0;
        return true;
    }
    return false;
}

void EfuseDevice::program(std::uint32_t cmd) {
    const Block data = pgm_data_;
    pgm_data_ = {};
    if ((cmd >> 24) != kCmdMarker || (cmd & 0xFF) != kOpProgram) {
        status_ = kBadCommand;
        return;
    }
    const unsigned block = (cmd >> 8) & 0xFF;
    if (block >= layout_->blocks.size()) {
        status_ = kBadBlock;
        return;
    }
    const ChipFuse* wr = layout_->fuse("WR_DIS");
    const std::uint64_t wr_dis = bits_of(blocks_[0], wr->first_bit, wr->width);
    auto locked = [&](int bit) { return bit >= 0 && ((wr_dis >> bit) & 1u); };

    Block burn{};
    bool refused = false;
    const Block& cur = blocks_[block];
    for (unsigned bit = 0; bit < 256; ++bit) {
        const unsigned w = bit / 32;
        const std::uint32_t m = 1u << (bit % 32);
        if (!(data[w] & m) || (cur[w] & m)) continue;
        int guard = -1;
        bool known = true;
        if (block == 0) {
            known = false;
            for (const auto& f : layout_->fuses)
                if (bit >= f.first_bit && bit < f.first_bit + f.width) {
                    known = true;
                    guard = f.wr_dis;
                }
        } else {
            guard = layout_->blocks[block].wr_dis;
            for (const auto& s : layout_->slots)
                if (s.block == block && w >= s.first_word && w < s.first_word + s.words) guard = s.wr_dis;
        }
        if (!known) continue;
        if (locked(guard)) refused = true;
        burn[w] |= m;
    }
    if (refused) {
        status_ = kWriteProtected;
        return;
    }
    for (unsigned w = 0; w < 8; ++w) blocks_[block][w] |= burn[w];
    save();
    status_ = kDone;
}

std::uint64_t EfuseDevice::fuse(const std::string& name) const {
    const ChipFuse* f = layout_->fuse(name);
    return f ? bits_of(blocks_[0], f->first_bit, f->width) : 0;
}

EfuseDevice::RomState EfuseDevice::live_state() const {
    RomState s;
    switch (layout_->family) {
        case FuseFamily::FirstGen:
            s.download_disabled = cfg_.download_disabled;
            break;
        case FuseFamily::Zan50:
            s.flash_encryption = odd_bits(fuse("FLASH_CRYPT_CNT"));
            s.secure_boot = fuse("ABS_DONE_0") || fuse("ABS_DONE_1");
            s.download_disabled = fuse("UART_DOWNLOAD_DIS") != 0;
            s.secure_download = fuse("ENABLE_SECURITY_DOWNLOAD") != 0;
            break;
        case FuseFamily::R1:
        case FuseFamily::Generic:
            s.flash_encryption = odd_bits(fuse("SPI_BOOT_CRYPT_CNT"));
            s.secure_boot = fuse("SECURE_BOOT_EN") != 0;
            s.download_disabled = fuse("DIS_DOWNLOAD_MODE") != 0;
            s.secure_download = fuse("ENABLE_SECURITY_DOWNLOAD") != 0;
            break;
    }
    return s;
}

void EfuseDevice::reset() { rom_ = live_state(); }

std::array<std::uint8_t, 6> EfuseDevice::mac() const {
    const std::uint64_t v = fuse("MAC");
    std::array<std::uint8_t, 6> out{};
    for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (5 - i)));
    return out;
}

bool EfuseDevice::download_disabled() const { return rom_.download_disabled; }
bool EfuseDevice::secure_download_mode() const { return rom_.secure_download; }
bool EfuseDevice::flash_encryption_enabled() const { return rom_.flash_encryption; }
bool EfuseDevice::secure_boot_enabled() const { return rom_.secure_boot; }

std::uint8_t EfuseDevice::flash_crypt_cnt() const {
    return static_cast<std::uint8_t>(layout_->family == FuseFamily::Zan50 ? fuse("FLASH_CRYPT_CNT")
                                                                          : fuse("SPI_BOOT_CRYPT_CNT"));
}

std::array<std::uint8_t, 7> EfuseDevice::key_purposes() const {
    std::array<std::uint8_t, 7> out{};
    if (layout_->family == FuseFamily::Generic) {
        for (unsigned n = 0; n < 6; ++n) out[n] = static_cast<std::uint8_t>(fuse("KEY_PURPOSE_" + std::to_string(n)));
    } else if (layout_->family == FuseFamily::R1) {
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& s = layout_->slots[i];
            bool used = false;
            for (unsigned w = s.first_word; w < s.first_word + s.words; ++w) used = used || blocks_[s.block][w] != 0;
            out[i] = used ? s.fixed_purpose : 0;
        }
    }
    return out;
}

std::vector<std::uint8_t> EfuseDevice::slot_key(const ChipKeySlot& slot, std::size_t bytes) const {
    std::vector<std::uint8_t> out(bytes);
    const auto& w = blocks_[slot.block];
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::size_t byte = slot.first_word * 4 + i;
        out[bytes - 1 - i] = static_cast<std::uint8_t>(w[byte / 4] >> (8 * (byte % 4)));
    }
    return out;
}

std::optional<FlashKey> EfuseDevice::flash_key() const {
    FlashKey k;
    switch (layout_->family) {
        case FuseFamily::FirstGen:
            return std::nullopt;
        case FuseFamily::Zan50:
            k.cipher = FlashCipher::Cbc32;
            k.key = slot_key(layout_->slots[0], fuse("CODING_SCHEME") == 0 ? 32 : 24);
            k.address_tweak = fuse("FLASH_CRYPT_CONFIG") == 0xF;
            return k;
        case FuseFamily::R1:
            k.key = expand_128_bit_key(slot_key(layout_->slots[0], 16));
            return k;
        case FuseFamily::Generic: {
            std::vector<std::uint8_t> k1, k2;
            for (const auto& s : layout_->slots) {
                const auto p = fuse(s.purpose_fuse);
                if (p == kPurposeXts128 && k.key.empty())
                    k.key = slot_key(s, 32);
                else if (p == kPurposeXts256a)
                    k1 = slot_key(s, 32);
                else if (p == kPurposeXts256b)
                    k2 = slot_key(s, 32);
            }
            if (!k1.empty() && !k2.empty()) {
                k.key = k1;
                k.key.insert(k.key.end(), k2.begin(), k2.end());
            }
            if (k.key.empty()) k.key.assign(32, 0); // no key burnt: the engine runs with zeros
            return k;
        }
    }
    return std::nullopt;
}

void EfuseDevice::encrypt_for_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const {
    if (const auto k = flash_key()) flash_crypt(*k, flash_addr, data, true);
}

void EfuseDevice::decrypt_from_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const {
    if (const auto k = flash_key()) flash_crypt(*k, flash_addr, data, false);
}

std::optional<std::string> EfuseDevice::secure_boot_failure(
    const std::function<std::vector<std::uint8_t>(std::uint32_t, std::uint32_t)>& read_plain) const {
    const std::uint32_t boot = layout_->bootloader_offset;
    if (layout_->family == FuseFamily::Zan50 && fuse("ABS_DONE_0")) {
        const std::vector<std::uint8_t> sector = read_plain(0, kSector);
        const std::uint32_t len =
            sector.size() >= 12
                ? (sector[8] | sector[9] << 8 | sector[10] << 16 | static_cast<std::uint32_t>(sector[11]) << 24)
                : 0;
        const std::vector<std::uint8_t> loader = read_plain(0x1000, std::min<std::uint32_t>(len, 0x100000));
        const auto key = slot_key(layout_->slots[1], fuse("CODING_SCHEME") == 0 ? 32 : 24);
        return check_secure_boot_v1(key, sector, loader);
    }
    // Version 2: a signature sector after the loader, signed by a key whose
    // digest the fuses hold.
    for (unsigned n = 1; n <= kMaxSignedSectors; ++n) {
        const std::uint32_t at = boot + n * kSector;
        const auto sig = parse_signature_sector(read_plain(at, kSector));
        if (!sig) continue;
        if (sig->signed_length != n * kSector)
            return "signature sector at 0x" + std::to_string(at) + " does not follow the signed image";
        const auto digest = sha256_of(sig->point);
        bool known = false;
        if (layout_->family == FuseFamily::Zan50) {
            known = slot_key(layout_->slots[1], 32) == digest;
        } else if (layout_->family == FuseFamily::R1) {
            known = slot_key(layout_->slots[1], 16) == std::vector<std::uint8_t>(digest.begin(), digest.begin() + 16);
        } else {
            for (const auto& s : layout_->slots) {
                const auto p = fuse(s.purpose_fuse);
                known = known || (p >= kPurposeDigest0 && p <= kPurposeDigest2 && slot_key(s, 32) == digest);
            }
        }
        if (!known) return "signing key is not one the eFuses trust";
        if (!ecdsa_p256_verify(sig->point, sig->signature, read_plain(boot, sig->signed_length)))
            return "boot loader signature does not verify";
        return std::nullopt;
    }
    return "no boot loader signature found";
}

std::string
EfuseDevice::boot_log(const std::function<std::vector<std::uint8_t>(std::uint32_t, std::uint32_t)>& read_flash,
                      const std::string& firmware_log) const {
    // A boot is a reset: the ROM reads its fuses again.
    rom_ = live_state();
    if (!rom_.flash_encryption && !rom_.secure_boot) return firmware_log;
    auto read_plain = [&](std::uint32_t addr, std::uint32_t len) {
        std::vector<std::uint8_t> bytes = read_flash(addr, len);
        if (rom_.flash_encryption) decrypt_from_flash(addr, bytes);
        return bytes;
    };
    try {
        const std::vector<std::uint8_t> head = read_plain(layout_->bootloader_offset, 32);
        if (head.size() < 4 || head[0] != 0xE9) {
            char line[64];
            const std::uint32_t word =
                head.size() >= 4 ? (head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24)
                                 : 0xFFFFFFFF;
            std::snprintf(line, sizeof line, "invalid header: 0x%08x\r\n", word);
            return std::string(line) + line + line;
        }
        if (rom_.secure_boot)
            if (const auto why = secure_boot_failure(read_plain)) return "secure boot check fail: " + *why + "\r\n";
    } catch (const std::exception& e) {
        return std::string("flash read error: ") + e.what() + "\r\n";
    }
    return firmware_log;
}

} // namespace vchip
