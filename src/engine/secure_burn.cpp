/*
 * Burns keys and fields into a chip's eFuses and produces the files that belong to them: encrypted
 * images, boot-loader digests and key files. The two key-burning functions turn their optional key
 * files into one list for burn_keys, and the two field-burning functions share burn_fields. A
 * failure in a burn is rethrown as the error type of that step with the original exception inside.
 * Because a burnt fuse cannot be reset, burn_keys opens its files before it burns and, when the
 * burn fails midway, still reports the keys whose blocks were programmed.
 */
#include "engine/secure_burn.h"

#include "config/file_io.h"
#include "engine/console.h"
#include "engine/err_define.h"
#include "link/chips.h"
#include "link/secure/ossl.h"
#include "link/secure/secret_file.h"
#include "link/secure/zansecure.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace quorben::engine {

namespace {

constexpr std::string_view kBurnKeyLine = "burn secure key ...";
constexpr std::size_t kR1FlashKeyBytes = 16;
constexpr std::size_t kFlashKeyBytes = 32;
// Key files are small; a larger file is not a key.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// The chip's half_key_block flag decides the flash key length (16 bytes in place of 32) and the
// purpose names used for the burn.
bool is_r1(const zantool::Loader& loader) { return loader.chip().half_key_block; }

std::ifstream open_in(const fs::path& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + what + " " + path.string());
    return in;
}

// Names a key without revealing it.
std::string sha256_hex(const fs::path& key_file) {
    const zansecure::SecretBytes key = zansecure::read_secret_file(key_file, kMaxKeyFileBytes);
    const std::vector<std::uint8_t> d =
        zansecure::ossl::sha256({std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end())});
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : d) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// One key to burn. The purpose goes to the burn call only when burn_keys is told to pass purposes,
// but it is used in the report either way.
struct KeyBurn {
    std::string block;
    std::string purpose; // the ZAN50 key name when the block has no purpose field
    fs::path file;
};

// Opens every file, burns all keys in one library call, then tells what was burnt.
void burn_keys(zanefuse::EfuseCommands& cmds, const std::vector<KeyBurn>& keys, bool with_purposes,
               std::vector<ProvisionedKey>* burnt) {
    // blocks, files and the report entries in done follow the order of keys, so index i means the
    // same key in each. purposes does too, or stays empty when with_purposes is false.
    std::vector<std::string> blocks;
    std::vector<std::string> purposes;
    std::vector<std::ifstream> files;
    files.reserve(keys.size());
    for (const KeyBurn& k : keys) {
        blocks.push_back(k.block);
        if (with_purposes) purposes.push_back(k.purpose);
        files.push_back(open_in(k.file, "key file"));
    }
    // These references point into files, which must not grow or go out of scope before burn_key
    // has returned.
    std::vector<std::reference_wrapper<std::istream>> streams(files.begin(), files.end());
    // The report entries, digests included, are made before the burn: a key file that cannot be
    // read then stops the call while the chip is still unchanged, and the failure path below needs
    // no file access.
    std::vector<ProvisionedKey> done;
    if (burnt)
        for (const KeyBurn& k : keys) done.push_back({k.block, k.purpose, sha256_hex(k.file)});
    console_line(kBurnKeyLine);
    // Marks where this call's entries begin, since cmds may have programmed blocks earlier. This
    // relies on the list only growing at its end.
    const std::size_t programs_before = cmds.programmed_blocks().size();
    try {
        cmds.burn_key(blocks, streams, purposes);
    } catch (const std::exception&) {
        // A key whose block was programmed is in the chip, protected or not.
        if (burnt) {
            // With two keys and a failure after the first block was programmed, only done[0] is
            // reported. If nothing was programmed, since equals end() and no key is added. The
            // exception is passed on in both cases.
            const auto& programmed = cmds.programmed_blocks();
            const auto since = programmed.begin() + static_cast<std::ptrdiff_t>(programs_before);
            for (std::size_t i = 0; i < keys.size(); ++i)
                if (std::find(since, programmed.end(), cmds.efuses()[keys[i].block].block_index()) != programmed.end())
                    burnt->push_back(done[i]);
        }
        throw;
    }
    if (burnt) burnt->insert(burnt->end(), done.begin(), done.end());
}

// Kind is the exception type to throw, so each caller's failure can be told apart by type. An
// empty set of values returns before any call to the chip. The console gets the error text even
// when no logger is set.
template <class Kind>
void burn_fields(zanefuse::EfuseCommands& cmds, const config::Logger& logger, const zanefuse::FieldValues& v,
                 const char* operation) {
    if (v.empty()) return;
    try {
        cmds.burn_efuse(v, true);
    } catch (const std::exception& e) {
        console_line(e.what());
        if (logger) QB_LOG_ERROR(logger, "{} error: {}", operation, e.what());
        throw Kind("", operation, FailureContext{std::current_exception()});
    }
}

// Does not check its input: the caller must have made sure that c is a hex digit, as
// key_from_readback does with isxdigit.
std::uint8_t hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    return static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
}

// The key as `key_bytes` bytes, the text right-aligned in them.
zansecure::SecretBytes key_from_readback(std::string_view text, std::size_t key_bytes) {
    // For a 16-byte key this is 32 digits. A 64-digit text with 32 zeros in front is cut down to
    // its last 32, and zeros that belong to the key itself remain because the cutting stops at
    // that length. If another digit comes up first, the text is refused and not truncated.
    const std::size_t digits = 2 * key_bytes;
    // A shorter key in a wider block reads back with zeros in front.
    while (text.size() > digits && text.front() == '0') text.remove_prefix(1);
    if (text.size() > digits)
        throw std::invalid_argument(fmt::format("the read-back flash key has more than {} hex digits", digits));
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("the read-back flash key is not hex text");
    // Digits are read in place of a padded copy, so no second copy of the key stays behind.
    const std::size_t pad = digits - text.size();
    auto digit = [&](std::size_t i) { return i < pad ? std::uint8_t{0} : hex_value(text[i - pad]); };
    std::vector<std::uint8_t> bytes(key_bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(digit(2 * i) << 4 | digit(2 * i + 1));
    return zansecure::SecretBytes(std::move(bytes));
}

} // namespace

// Only the console line is masked; the caller receives the real value, block text included.
zanefuse::EfuseValue read_efuse_val(const zanefuse::EfuseView& efuses, std::string_view name) {
    zanefuse::EfuseValue v = efuses.get(name);
    // A block's text may be a key that is not read-protected yet: only fields are shown.
    console_line(std::string(name) + " " + (v.is_text() ? std::string("<block>") : v.to_string()));
    return v;
}

// Burns the boot key, the flash key or both in one call, and does nothing when neither is given.
// These blocks are burnt without a purpose, so the block name stands in for it in the report. Any
// secure_boot_version other than 1 selects the "secure_boot_v2" block.
void zan50_burn_security_key(zanefuse::EfuseCommands& cmds, int secure_boot_version,
                             const std::optional<fs::path>& boot_key, const std::optional<fs::path>& flash_key,
                             const config::Logger& logger, std::vector<ProvisionedKey>* burnt) {
    std::vector<KeyBurn> keys;
    if (boot_key) {
        const char* name = secure_boot_version == 1 ? "secure_boot_v1" : "secure_boot_v2";
        keys.push_back({name, name, *boot_key});
    }
    if (flash_key) keys.push_back({"flash_encryption", "flash_encryption", *flash_key});
    if (keys.empty()) return;
    // File errors from opening or hashing a key also end up as BurnEfuseKeyError, so that type
    // alone does not prove that the chip was changed; `burnt` lists the keys that were.
    try {
        burn_keys(cmds, keys, false, burnt);
    } catch (const std::exception& e) {
        if (logger) QB_LOG_ERROR(logger, "burn efuse key error: {}", e.what());
        throw BurnEfuseKeyError("ZAN50", "zan50_burn_security_key", FailureContext{std::current_exception()});
    }
}

void zan50RM_burn_security_key(zantool::Loader& loader, zanefuse::EfuseCommands& cmds,
                               const std::optional<fs::path>& flash_key, int flash_key_block,
                               const std::optional<fs::path>& digest, int digest_block, const config::Logger& logger,
                               std::vector<ProvisionedKey>* burnt) {
    // Block numbers are appended to the name, so flash_key_block 0 addresses "BLOCK_KEY0". The
    // purpose texts differ by chip and must match the names its eFuse tables use.
    const bool r1 = is_r1(loader);
    std::vector<KeyBurn> keys;
    if (flash_key)
        keys.push_back({"BLOCK_KEY" + std::to_string(flash_key_block),
                        r1 ? "XTS_AES_128_KEY_DERIVED_FROM_128_EFUSE_BITS" : "XTS_AES_128_KEY", *flash_key});
    if (digest)
        keys.push_back(
            {"BLOCK_KEY" + std::to_string(digest_block), r1 ? "SECURE_BOOT_DIGEST" : "SECURE_BOOT_DIGEST0", *digest});
    // The write protection comes after the keys and also runs when no key was given. If it fails,
    // BurnEfuseKeyError is thrown although the keys are already burnt and listed in `burnt`.
    try {
        if (!keys.empty()) burn_keys(cmds, keys, true, burnt);
        // Locks the key length at 128 bits, so the derived key cannot be widened later.
        if (r1) cmds.write_protect_efuse({"XTS_KEY_LENGTH_256"});
    } catch (const std::exception& e) {
        // Link and eFuse failures (zantool::FatalError) and file failures alike.
        console_line(e.what());
        if (logger) QB_LOG_INFO(logger, "burn efuse key error: {}", e.what());
        throw BurnEfuseKeyError("ZAN50RM", "zan50RM_burn_security_key", FailureContext{std::current_exception()});
    }
}

// Differs from efuse_disable_functions only in the exception type and the operation name, which
// tell the caller which of the two steps failed.
void efuse_enable_security(zanefuse::EfuseCommands& cmds, const config::Logger& logger,
                           const zanefuse::FieldValues& v) {
    burn_fields<EfuseSetEnableSecurityError>(cmds, logger, v, "efuse_enable_security");
}

void efuse_disable_functions(zanefuse::EfuseCommands& cmds, const config::Logger& logger,
                             const zanefuse::FieldValues& v) {
    burn_fields<EfuseSetDisableError>(cmds, logger, v, "efuse_disable_functions");
}

void gen_encrypted_flash_image(const fs::path& output, const fs::path& plain, std::uint32_t offset, const fs::path& key,
                               int crypt_config, int xts) {
    console_line("Encrypting bin file ...please wait!!!");
    std::ifstream key_in = open_in(key, "flash key file");
    std::ifstream image_in = open_in(plain, "image");
    // Collected in memory and moved to the output in one step, so a failed encryption leaves an
    // existing output file as it was.
    std::ostringstream encrypted;
    zansecure::encrypt_flash_data(key_in, encrypted, offset, crypt_config, xts, image_in);
    config::replace_file(output, std::move(encrypted).str(), config::FileMode::exactly(0644));
}

// For a key held in memory: no key file has to exist, and only the image is opened.
void gen_encrypted_flash_image(const fs::path& output, const fs::path& plain, std::uint32_t offset,
                               const zansecure::SecretBytes& key, int xts) {
    console_line("Encrypting bin file ...please wait!!!");
    std::ifstream image_in = open_in(plain, "image");
    const zansecure::Bytes image = zansecure::ossl::read_all(image_in, "the image");
    const zansecure::Bytes out = zansecure::encrypt_flash(key.bytes(), offset, xts, image);
    config::replace_file(output, std::string(out.begin(), out.end()), config::FileMode::exactly(0644));
}

void gen_secure_boot_digest(const fs::path* iv, const fs::path& image, const fs::path& key, const fs::path& output) {
    std::ifstream image_in = open_in(image, "boot-loader image");
    std::ifstream key_in = open_in(key, "secure-boot key file");
    // Filled only when a vector file is given; otherwise the digest call receives a null pointer.
    // It has to outlive that call, which reads through the pointer.
    std::optional<std::ifstream> iv_in;
    if (iv) iv_in.emplace(open_in(*iv, "initialisation vector file"));
    zansecure::digest_secure_bootloader(key_in, output, iv_in ? &*iv_in : nullptr, image_in);
}

void generate_private_key_digest(zantool::Loader& loader, const fs::path& pem, const fs::path& digest,
                                 const zanefuse::EfuseView& efuses) {
    // The derived key length in bits has to suit the chip: 128 where there is no coding scheme;
    // where there is one, 256 if CODING_SCHEME reads 0 and 192 for any other value.
    int keylen = 128;
    if (loader.chip().coding_scheme) keylen = read_efuse_val(efuses, "CODING_SCHEME").as_int() == 0 ? 256 : 192;
    zansecure::digest_private_key_file(pem, keylen, digest);
}

void gen_secure_boot_key(zantool::Loader& loader, const fs::path& key, const fs::path& pem,
                         const zanefuse::EfuseView& efuses) {
    // Replaced by rename: a process killed midway leaves the old key or the new one, never none.
    zansecure::generate_signing_key("1", "ecdsa256", pem);
    // Must follow the key generation, because the digest is computed from the PEM file just
    // written.
    generate_private_key_digest(loader, pem, key, efuses);
}

void gen_flash_encrypt_key(zantool::Loader& loader, const fs::path& key,
                           const std::optional<std::string>& readback_hex) {
    // The key is made first, so a read-back text that is not hex leaves the old file alone.
    const std::size_t key_bytes = is_r1(loader) ? kR1FlashKeyBytes : kFlashKeyBytes;
    const zansecure::SecretBytes bytes = make_flash_encrypt_key(key_bytes, readback_hex);
    // Replaced by rename (0600): a process killed midway leaves the old key or
    // the new one, and at worst a temporary file that the next start sweeps.
    zansecure::write_secret_file(key, bytes.bytes());
}

// Only nullopt asks for a random key. A given text that is too long or not hex throws
// std::invalid_argument and is not replaced by a random key, which would not match the one in the
// chip.
zansecure::SecretBytes make_flash_encrypt_key(std::size_t key_bytes, const std::optional<std::string>& readback_hex) {
    return readback_hex ? key_from_readback(*readback_hex, key_bytes) : zansecure::random_key(key_bytes);
}

} // namespace quorben::engine
