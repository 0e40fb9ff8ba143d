// The family's write step: the flash-encryption precondition, compression
// off under flash encryption, encrypted writes once the chip holds its key,
// and the read-back verification of what the chip stores encrypted: against
// the ciphertext of the key this download burnt (or that an earlier download
// of the chip kept), or, where the chip's key was never seen by the host,
// the plain statement that it was not verified.
#include "config/file_io.h"
#include "engine/console.h"
#include "engine/err_define.h"
#include "engine/zan50_serial_downloader.h"
#include "link/checksums.h"
#include "link/efuse/chip_state.h"
#include "link/secure/ossl.h"
#include "link/secure/zansecure.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorben::engine {

using zantool::Loader;

namespace {

constexpr std::uint32_t kExpectedCryptConfig = 15;
constexpr std::uint32_t kEncryptedWriteBlockMultiple = 32;

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    const std::vector<std::uint8_t> d =
        zansecure::ossl::sha256({std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : d) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

bool is_flash_key(const ProvisionedKey& k) { return k.block == "flash_encryption" || k.purpose.starts_with("XTS_AES"); }

} // namespace

WriteOptions ZAN50SerialDownloader::secured_verification(Loader& loader) {
    WriteOptions options;
    const std::optional<PlannedKey>* planned = nullptr;
    if (job_.secure.plan)
        planned = job_.secure.plan->flash_key ? &job_.secure.plan->flash_key : &job_.secure.plan->held_flash_key;
    if (!planned || !*planned) {
        // The chip encrypts with a key it held before and no key file of it
        // was kept (or, in secure download mode, a key this program never
        // reads): its flash cannot be known here.
        append_log("The write was not verified: the chip encrypts with a key this download never saw, so what its "
                   "flash holds cannot be computed here.\n");
        return options;
    }
    const zansecure::SecretBytes& key = (*planned)->bytes;
    // The key compared with is the key burnt (read from its file at the burn):
    // a file changed since the plan fails the check, it never passes it.
    const std::optional<ProvisionReport> report = last_provision();
    if (report)
        for (const ProvisionedKey& k : report->keys)
            if (is_flash_key(k) && k.sha256_hex != sha256_hex(key.bytes()))
                throw MD5CheckError(chip, "write_flash",
                                    {std::make_exception_ptr(zantool::FatalError(
                                         "the flash key file " + (*planned)->file.string() +
                                         " is not the key burnt into the chip: it changed after the burn")),
                                     "verify", std::nullopt});
    const int xts = is_zan50_link(loader) ? 0 : 1;
    // The plan outlives the write: the key and the plain images are its own.
    options.expected_flash = [this, &key, xts](std::size_t, const std::string& path, std::uint32_t offset) {
        const auto plain_at = job_.secure.plan->plain_images.find(offset);
        const std::string& plain = plain_at != job_.secure.plan->plain_images.end() ? plain_at->second : path;
        const auto bytes = config::read_file_or_throw<std::vector<std::uint8_t>>(plain, config::kMaxImageFileBytes);
        const zansecure::Bytes cipher = zansecure::encrypt_flash(key.bytes(), offset, xts, bytes);
        return FlashExpectation{zantool::md5_hex(cipher), cipher.size()};
    };
    return options;
}

bool ZAN50SerialDownloader::write_flash(Loader& loader, MyParam& param) {
    set_total_len(0);
    const bool encryption = security_.flash_encryption_en;
    if (encryption && !loader.secure_download_mode) {
        // Each unmet condition is named before the write is refused.
        bool refused = false;
        if (is_zan50_link(loader)) {
            const std::uint32_t config = zanefuse::get_flash_crypt_config(loader);
            if (config != kExpectedCryptConfig) {
                console_line(fmt::format("\nWARNING: Unexpected FLASH_CRYPT_CONFIG value {:#x}", config));
                refused = true;
            }
        }
        if (!zanefuse::is_flash_encryption_key_valid(loader)) {
            console_line("\nFlash encryption key is not programmed");
            console_line("\nMake sure flash encryption is enabled correctly, refer to Flash Encryption documentation");
            refused = true;
        }
        if (loader.FLASH_WRITE_SIZE() % kEncryptedWriteBlockMultiple != 0) {
            console_line("\nWARNING - Flash write address is not aligned to the recommeded 32 bytes");
            refused = true;
        }
        if (refused) throw zantool::FatalError("Incorrect efuse setting: aborting flash write");
    }
    if (encryption && param.compress) {
        // The chip cannot encrypt a deflated stream; this stays off for the
        // driver's later jobs too.
        console_line("\nWARNING: - compress and encrypt options are mutually exclusive ");
        console_line("Will flash uncompressed");
        param.compress = false;
    }
    WriteOptions options = encryption ? secured_verification(loader) : WriteOptions{};
    // A first provisioning sends the images the host encrypted; afterwards the
    // chip encrypts with the key it holds.
    options.encrypted = encryption && !job_.secure.flash_encryption_1st_boot;
    // What the flash holds is cipher text: the plain image's MD5 matches
    // neither it nor a comparison for skipping.
    options.verify = !encryption;
    options.may_skip_unchanged = !encryption;
    options.second_generation = true;
    const bool verified = param.verify && (options.verify || options.expected_flash);
    if (!write_images(loader, param, options)) return false;
    job_.secure.write_verified = verified;
    if (encryption)
        update_provision([&](std::optional<ProvisionReport>& r) {
            if (!r) r.emplace();
            r->write_verified = verified;
        });
    return true;
}

} // namespace quorben::engine
