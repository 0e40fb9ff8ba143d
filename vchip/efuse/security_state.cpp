/*
 * Turns the burnt fuses into the chip's behaviour at boot and on flash data. The four switches are
 * latched in rom_ by the constructor and reset(), while the counter, key purposes and flash key
 * are read from the fuse store on each call. boot_log() ties the parts together: it latches
 * afresh, reads the loader through a reader that decrypts when the latched switch says so, checks
 * the header and then, with secure boot on, the signature. The fuse store is held by reference and
 * must outlive this object.
 */
#include "security_state.h"

#include <algorithm>
#include <cstdio>

namespace vchip {

namespace {

constexpr std::uint32_t kSector = 0x1000;
// Bounds the signature search to 64 sectors of 4 KiB, 256 KiB past the boot loader's start.
constexpr unsigned kMaxSignedSectors = 64;

// The parity of the burnt bits is the switch: 0b001 is on, 0b011 off, 0b111 on again. Fuse bits
// never clear, so burning one more is the only way to flip it.
bool odd_bits(std::uint64_t v) { return __builtin_popcountll(v) % 2 == 1; }

} // namespace

// live_state() reads through fuses_, so fuses_ must stay declared before rom_ in the class:
// members are initialised in that order.
SecurityState::SecurityState(const FuseStore& fuses) : fuses_(fuses), rom_(live_state()) {}

SecurityState::RomState SecurityState::live_state() const {
    RomState s;
    switch (fuses_.layout().family) {
        case FuseFamily::FirstGen:
            s.download_disabled = fuses_.config().download_disabled;
            break;
        case FuseFamily::Zan50:
            s.flash_encryption = odd_bits(fuses_.field("FLASH_CRYPT_CNT"));
            s.secure_boot = fuses_.field("ABS_DONE_0") || fuses_.field("ABS_DONE_1");
            s.download_disabled = fuses_.field("UART_DOWNLOAD_DIS") != 0;
            s.secure_download = fuses_.field("ENABLE_SECURITY_DOWNLOAD") != 0;
            break;
        case FuseFamily::R1:
        case FuseFamily::Generic:
            s.flash_encryption = odd_bits(fuses_.field("SPI_BOOT_CRYPT_CNT"));
            s.secure_boot = fuses_.field("SECURE_BOOT_EN") != 0;
            s.download_disabled = fuses_.field("DIS_DOWNLOAD_MODE") != 0;
            s.secure_download = fuses_.field("ENABLE_SECURITY_DOWNLOAD") != 0;
            break;
    }
    return s;
}

void SecurityState::reset() { rom_ = live_state(); }

std::uint8_t SecurityState::flash_crypt_cnt() const {
    return static_cast<std::uint8_t>(fuses_.layout().family == FuseFamily::Zan50 ? fuses_.field("FLASH_CRYPT_CNT")
                                                                                 : fuses_.field("SPI_BOOT_CRYPT_CNT"));
}

// Generic chips fill entries 0 to 5 and leave the seventh 0, R1 fills two, and the other families
// return zeros.
std::array<std::uint8_t, 7> SecurityState::key_purposes() const {
    const ChipLayout& layout = fuses_.layout();
    std::array<std::uint8_t, 7> out{};
    if (layout.family == FuseFamily::Generic) {
        for (unsigned n = 0; n < 6; ++n)
            out[n] = static_cast<std::uint8_t>(fuses_.field("KEY_PURPOSE_" + std::to_string(n)));
    } else if (layout.family == FuseFamily::R1) {
        for (std::size_t i = 0; i < 2; ++i) {
            // R1 purposes are fixed per slot, so a slot reports its purpose once any of its words
            // has a bit set.
            const auto& s = layout.slots[i];
            bool used = false;
            for (unsigned w = s.first_word; w < s.first_word + s.words; ++w)
                used = used || fuses_.block(s.block)[w] != 0;
            out[i] = used ? s.fixed_purpose : 0;
        }
    }
    return out;
}

std::optional<FlashKey> SecurityState::flash_key() const {
    const ChipLayout& layout = fuses_.layout();
    FlashKey k;
    switch (layout.family) {
        case FuseFamily::FirstGen:
            return std::nullopt;
        case FuseFamily::Zan50:
            k.cipher = FlashCipher::Cbc32;
            // A nonzero coding scheme means a 24-byte key instead of 32.
            k.key = fuses_.slot_key(layout.slots[0], fuses_.field("CODING_SCHEME") == 0 ? 32 : 24);
            k.address_tweak = fuses_.field("FLASH_CRYPT_CONFIG") == 0xF;
            return k;
        case FuseFamily::R1:
            k.key = expand_128_bit_key(fuses_.slot_key(layout.slots[0], 16));
            return k;
        case FuseFamily::Generic: {
            std::vector<std::uint8_t> k1, k2;
            for (const auto& s : layout.slots) {
                const auto p = fuses_.field(s.purpose_fuse);
                // The first slot with this purpose wins, while for the two 256-bit halves below a
                // later slot replaces an earlier one.
                if (p == kPurposeXts128 && k.key.empty())
                    k.key = fuses_.slot_key(s, 32);
                else if (p == kPurposeXts256a)
                    k1 = fuses_.slot_key(s, 32);
                else if (p == kPurposeXts256b)
                    k2 = fuses_.slot_key(s, 32);
            }
            // Both halves are needed; one alone is ignored. Together they make a 64-byte key, k1
            // in front, that replaces any 128-bit key found above.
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

// Works in place and leaves data as it is when the family has no flash key. The flash-encryption
// switch is not consulted here; that is up to the caller, as in boot_log().
void SecurityState::encrypt_for_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const {
    if (const auto k = flash_key()) flash_crypt(*k, flash_addr, data, true);
}

void SecurityState::decrypt_from_flash(std::uint32_t flash_addr, std::span<std::uint8_t> data) const {
    if (const auto k = flash_key()) flash_crypt(*k, flash_addr, data, false);
}

// Returns nullopt when the boot may go on, else the reason for the log. A Zan50 with ABS_DONE_0
// burnt takes the version 1 path even when ABS_DONE_1 is set too.
std::optional<std::string> SecurityState::secure_boot_failure(const FlashReader& read_plain) const {
    const ChipLayout& layout = fuses_.layout();
    const std::uint32_t boot = layout.bootloader_offset;
    if (layout.family == FuseFamily::Zan50 && fuses_.field("ABS_DONE_0")) {
        const std::vector<std::uint8_t> sector = read_plain(0, kSector);
        // Little-endian length at bytes 8 to 11: 00 40 00 00 gives 0x4000. A short sector gives 0,
        // and the read below is capped at 1 MiB.
        const std::uint32_t len =
            sector.size() >= 12
                ? (sector[8] | sector[9] << 8 | sector[10] << 16 | static_cast<std::uint32_t>(sector[11]) << 24)
                : 0;
        const std::vector<std::uint8_t> loader = read_plain(0x1000, std::min<std::uint32_t>(len, 0x100000));
        const auto key = fuses_.slot_key(layout.slots[1], fuses_.field("CODING_SCHEME") == 0 ? 32 : 24);
        return check_secure_boot_v1(key, sector, loader);
    }
    // Version 2: a signature sector after the loader, signed by a key whose
    // digest the fuses hold.
    for (unsigned n = 1; n <= kMaxSignedSectors; ++n) {
        const std::uint32_t at = boot + n * kSector;
        const auto sig = parse_signature_sector(read_plain(at, kSector));
        if (!sig) continue;
        // The signature must cover exactly the sectors before it: found at n = 3, it must state
        // 0x3000 bytes. The first sector that parses settles the result; no later one is tried.
        if (sig->signed_length != n * kSector)
            return "signature sector at 0x" + std::to_string(at) + " does not follow the signed image";
        const auto digest = sha256_of(sig->point);
        bool known = false;
        if (layout.family == FuseFamily::Zan50) {
            known = fuses_.slot_key(layout.slots[1], 32) == digest;
        } else if (layout.family == FuseFamily::R1) {
            // An R1 slot is compared with only the first 16 of the digest's 32 bytes.
            known =
                fuses_.slot_key(layout.slots[1], 16) == std::vector<std::uint8_t>(digest.begin(), digest.begin() + 16);
        } else {
            for (const auto& s : layout.slots) {
                const auto p = fuses_.field(s.purpose_fuse);
                known = known || (p >= kPurposeDigest0 && p <= kPurposeDigest2 && fuses_.slot_key(s, 32) == digest);
            }
        }
        if (!known) return "signing key is not one the eFuses trust";
        if (!ecdsa_p256_verify(sig->point, sig->signature, read_plain(boot, sig->signed_length)))
            return "boot loader signature does not verify";
        return std::nullopt;
    }
    return "no boot loader signature found";
}

std::string SecurityState::boot_log(const FlashReader& read_flash, const std::string& firmware_log) {
    // A boot is a reset: the ROM reads its fuses again.
    reset();
    // Secured or not, the ROM starts nothing whose boot-loader header is not
    // valid: an erased or half-written first sector stops the boot here.
    auto read_plain = [&](std::uint32_t addr, std::uint32_t len) {
        std::vector<std::uint8_t> bytes = read_flash(addr, len);
        if (rom_.flash_encryption) decrypt_from_flash(addr, bytes);
        return bytes;
    };
    try {
        const std::vector<std::uint8_t> head = read_plain(fuses_.layout().bootloader_offset, 32);
        if (head.size() < 4 || head[0] != 0xE9) {
            char line[64];
            // Shown as a little-endian word: 12 34 56 78 prints as 0x78563412, and fewer than 4
            // bytes print as 0xffffffff.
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
