// The provisioning plan of the secured download: every key, file and image
// of the download checked and made ready on the host (keys at their model's
// length, the chip's key files named by its MAC, the digest, the customer and
// record key files, ./secure, the images encrypted here, the boot loader
// checked against the trusted key or digest), with nothing burnt and no key
// file replaced.
#include "config/file_io.h"
#include "engine/console.h"
#include "engine/efuse_access.h"
#include "engine/key_record.h"
#include "engine/provision_plan.h"
#include "engine/secure_burn.h"
#include "engine/secure_checks.h"
#include "engine/secure_paths.h"
#include "engine/zan50_models.h"
#include "link/efuse/chip_state.h"
#include "link/efuse/efuse_tables.h"
#include "link/secure/secret_file.h"
#include "link/secure/zansecure.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <ranges>

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#endif

namespace quorben::engine {

using zantool::Loader;
namespace fs = std::filesystem;

namespace {

// The sibling of an image: its path without the extension plus `suffix`.
std::string sibling(const std::string& image, std::string_view suffix) {
    fs::path p(image);
    p.replace_extension();
    return p.string() + std::string(suffix);
}

// The chip's coding scheme; only the ZAN50 has one, the others code every block alike.
std::uint64_t coding_scheme(const zanefuse::EfuseView& efuses) {
    if (!zanefuse::find_field(efuses.model().model, "CODING_SCHEME")) return zanefuse::kCodingNone;
    return efuses.get("CODING_SCHEME").as_int();
}

// Key files go into ./secure, which the operator makes: a line that forgot it
// stops here, before anything is burnt. Writing a key file then tightens it to 0700.
void require_secure_folder() {
    const fs::path dir = secure_dir();
    std::error_code ec;
    const fs::file_type type = fs::status(dir, ec).type();
    if (type == fs::file_type::not_found)
        throw zantool::FatalError("the folder " + dir.string() + " does not exist: create it (mode 0700) first");
    if (type != fs::file_type::directory) throw zantool::FatalError(dir.string() + " is not a folder");
    // Key files and records are written there after the first burn: a folder
    // that takes no file must stop the download now.
    std::random_device rd;
    const fs::path probe = dir / fmt::format(".qbprobe-{}-{:08x}", ::getpid(), rd());
#ifdef _WIN32
    const int fd = ::_wopen(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0)
        throw zantool::FatalError("the folder " + dir.string() +
                                  " takes no new file: " + std::error_code(errno, std::generic_category()).message());
    ::close(fd);
    fs::remove(probe, ec);
}

// A file the download appends to or replaces later must not be a folder.
void require_replaceable(const fs::path& file, std::string_view what) {
    std::error_code ec;
    const fs::file_type type = fs::status(file, ec).type();
    if (type != fs::file_type::not_found && type != fs::file_type::regular)
        throw PlanRefusal(fmt::format("the {} {} is not a file", what, file.string()));
}

// An image as the operator named it: its working copy keeps the file name,
// with "_rep" behind it for a boot-loader candidate.
std::string image_name(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    if (name.ends_with("_rep")) name.resize(name.size() - 4);
    return name;
}

zansecure::Bytes read_image(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PlanRefusal("cannot read the image " + image_name(path));
    return zansecure::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

std::pair<bool, std::string> ZAN50SerialDownloader::fe_block_key_check(Loader& loader,
                                                                       const zanefuse::EfuseView& efuses) {
    const std::string block = is_zan50_link(loader)
                                  ? std::string("BLOCK1")
                                  : fmt::format("BLOCK_KEY{}", security_.flash_encrypt_key_block_index);
    const auto entry = efuses[block];
    if (!entry.is_readable()) return {false, {}};
    // The block's bytes in storage order; the key's number is their reverse.
    const zanefuse::EfuseValue value = entry.get();
    std::vector<std::string> pieces;
    for (auto piece : std::views::split(value.as_text(), ' ')) pieces.emplace_back(piece.begin(), piece.end());
    // Only the flash key's own words: ZAN50-R1 keeps the secure-boot digest in
    // the other half of the same block, and a whole-block read-back would
    // make a key of the wrong length.
    const zanefuse::ChipId model = efuses.model().model;
    for (const zanefuse::KeySlotDef* slot : zanefuse::key_slots_of(model)) {
        const zanefuse::BlockDef* b = zanefuse::find_block(model, slot->block);
        if (!b || b->index != entry.block_index() || !slot->fixed_purpose.starts_with("XTS_AES")) continue;
        const std::size_t first = std::size_t{slot->first_word} * 4;
        const std::size_t count = std::size_t{slot->words} * 4;
        if (first + count > pieces.size()) break;
        pieces = std::vector<std::string>(pieces.begin() + static_cast<std::ptrdiff_t>(first),
                                          pieces.begin() + static_cast<std::ptrdiff_t>(first + count));
        break;
    }
    std::string text;
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) text += *it;
    if (std::ranges::all_of(text, [](char c) { return c == '0'; })) return {false, {}};
    return {true, text};
}

void ZAN50SerialDownloader::plan_flash_key(ProvisionPlan& plan, Loader& loader, const zanefuse::EfuseView& efuses) {
    const zanefuse::ChipId model = efuses.model().model;
    const std::string_view purpose = zanefuse::flash_key_purpose(model);
    const std::uint64_t coding = coding_scheme(efuses);
    const auto [found, text] = fe_block_key_check(loader, efuses);
    PlannedKey key;
    std::string input;
    if (security_.flash_encryption_use_same_key_enable && !found) {
        // The chip gets the given key; a file of this chip's own would hold a key that it never gets.
        const std::string& configured = security_.flash_encryption_use_same_key_path;
        key.file = stored_path(configured);
        key.given = true;
        input = "the customer flash encryption key " + configured;
        if (!fs::exists(key.file)) console_line("flash encryption key not exist ,please check");
        key.bytes = read_given_key(key.file, "customer flash encryption key", configured);
    } else {
        if (found)
            append_log("the chip's flash key is in its eFuses but not yet protected: that key is kept\n");
        else if (!job_.secure.flash_encryption_1st_boot)
            append_log("flash encryption is already on in this chip but it holds no key yet: a new key is burnt\n");
        // A key read back from the chip is the one it holds, given key or not: burning another over it would mix both.
        if (found && security_.flash_encryption_use_same_key_enable)
            append_log("the chip already holds a flash key: that key is kept and recorded, not the given one\n");
        const std::vector<std::size_t> fits = zanefuse::key_file_bytes(model, purpose, coding);
        if (fits.empty()) require_key_length(model, purpose, coding, 0, "the flash encryption key");
        require_secure_folder();
        // Named by the chip's MAC: a chip that was not identified gets no key file.
        key.file = flash_key_file(identity().ZAN_MAC_STA.value_or(""));
        input = found ? "the flash encryption key read back from the chip" : "the flash encryption key";
        key.bytes = make_flash_encrypt_key(fits.front(), found ? std::optional(text) : std::nullopt);
    }
    require_key_length(model, purpose, coding, key.bytes.size(), input);
    if (!is_zan50_link(loader)) require_distinct_xts_halves(key.bytes.bytes(), input);
    plan.flash_key = std::move(key);
}

void ZAN50SerialDownloader::plan_boot_key(ProvisionPlan& plan, const zanefuse::EfuseView& efuses) {
    const zanefuse::ChipId model = efuses.model().model;
    const int version = security_.secure_boot_version;
    const std::string_view purpose = zanefuse::secure_boot_key_purpose(model, version);
    const std::uint64_t coding = coding_scheme(efuses);
    if (version == 1) {
        const std::vector<std::size_t> fits = zanefuse::key_file_bytes(model, purpose, coding);
        if (fits.empty()) require_key_length(model, purpose, coding, 0, "the secure boot key");
        // Named by the chip's MAC: a chip that was not identified gets no key file.
        const std::string mac = identity().ZAN_MAC_STA.value_or("");
        const fs::path pem_file = boot_pem_file(mac);
        const fs::path key_file = boot_key_file(mac);
        // A new signing key on every download; its secure-boot key has the length the block takes.
        PlannedKey pem{zansecure::generate_signing_key_pem("1", "ecdsa256"), pem_file};
        PlannedKey key{zansecure::derive_secure_boot_key(pem.bytes.bytes(), static_cast<int>(fits.front() * 8)),
                       key_file};
        // The boot loader goes to offset 0 behind its digest.
        for (DownloadEntry& e : plan.images) {
            if (e.offset != bootloader_offset) continue;
            const std::string digested = sibling(e.path, "-digest-0x0000.bin");
            const zansecure::Bytes image = read_image(e.path);
            zansecure::write_secret_file(
                digested, zansecure::secure_bootloader_v1(key.bytes.bytes(), zansecure::random_key(32).bytes(), image));
            e = DownloadEntry{digested, 0};
        }
        plan.signing_key = std::move(pem);
        plan.boot_key = std::move(key);
        return;
    }
    console_line("ZAN50 secure boot v2 skip generate key");
    const std::string& configured = security_.public_key_digest_path;
    if (configured.empty()) throw PlanRefusal("secure boot is on but public_key_digest_path names no file");
    PlannedKey digest;
    digest.file = stored_path(configured);
    digest.given = true;
    if (!fs::exists(digest.file)) console_line("public key digest path invalid!!,please check security.conf file");
    digest.bytes = read_given_key(digest.file, "public key digest", configured);
    require_key_length(model, purpose, coding, digest.bytes.size(), "the public key digest " + configured);
    plan.boot_key = std::move(digest);
}

void ZAN50SerialDownloader::check_boot_loader(const ProvisionPlan& plan, zanefuse::ChipId model, std::uint64_t coding,
                                              bool boots_own_loader) {
    const int version = security_.secure_boot_version;
    // Version 1 checks the digest image at 0, version 2 the loader where the ROM boots it.
    const std::uint32_t at = version == 1 ? 0 : bootloader_offset;
    const auto entry = std::ranges::find(plan.images, at, &DownloadEntry::offset);
    const auto original = std::ranges::find(job_.list, bootloader_offset, &DownloadEntry::offset);
    if (entry == plan.images.end()) {
        // The chip keeps the boot loader it already boots under secure boot.
        if (boots_own_loader) return;
        throw PlanRefusal(fmt::format("secure boot is on but the download list has no boot loader at 0x{:X}: the "
                                      "chip would not boot",
                                      bootloader_offset));
    }
    const std::string name = image_name(original != job_.list.end() ? original->path : entry->path);
    const zansecure::SecretBytes& key = plan.boot_key->bytes;
    // A ZAN50-R1 keeps only the digest's first half.
    const std::vector<std::size_t> kept =
        zanefuse::key_file_bytes(model, zanefuse::secure_boot_key_purpose(model, version), coding);
    const std::size_t trusted = std::min(key.size(), kept.empty() ? key.size() : kept.front());
    if (const auto why = boot_loader_refusal(version, key.bytes().first(trusted), read_image(entry->path)))
        throw PlanRefusal(fmt::format("the boot loader {} at 0x{:X} would not boot with secure boot on: {}", name,
                                      bootloader_offset, *why));
}

void ZAN50SerialDownloader::plan_held_flash_key(ProvisionPlan& plan, const zanefuse::EfuseView& efuses) {
    fs::path file;
    try {
        file = flash_key_file(identity().ZAN_MAC_STA.value_or(""));
    } catch (const std::invalid_argument&) {
        return; // a chip without a known MAC has no key file
    }
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    PlannedKey key;
    key.file = file;
    try {
        key.bytes = zansecure::read_secret_file(file, 4096);
    } catch (const std::exception& e) {
        append_log(
            fmt::format("the key file {} cannot be read ({}): it is not used\n", file.filename().string(), e.what()));
        return;
    }
    const zanefuse::ChipId model = efuses.model().model;
    const std::vector<std::size_t> fits =
        zanefuse::key_file_bytes(model, zanefuse::flash_key_purpose(model), coding_scheme(efuses));
    if (std::ranges::find(fits, key.bytes.size()) == fits.end()) {
        append_log(fmt::format("the key file {} holds no key of the length this chip takes: it is not used\n",
                               file.filename().string()));
        return;
    }
    append_log(fmt::format("the chip's key is the one its earlier download kept in {}: the write is verified "
                           "against it\n",
                           file.filename().string()));
    plan.held_flash_key = std::move(key);
}

ProvisionPlan ZAN50SerialDownloader::plan_provisioning(Loader& loader, const zanefuse::EfuseView& efuses) {
    ProvisionPlan plan;
    plan.images = job_.list;
    const auto refuse = [&](std::string_view step) {
        try {
            throw;
        } catch (const std::exception& e) {
            QB_LOG_ERROR(logger, "{}: {}", step, e.what());
            append_log(fmt::format("{}: {}\n", step, e.what()));
        }
        throw BurnEfuseKeyError(chip, "zan_write_flash", {std::current_exception()});
    };
    const bool encryption = security_.flash_encryption_en;
    const bool secure_boot = security_.secure_boot_en;
    // Key files of this port and key records are written there.
    const bool writes_secure =
        (encryption && !job_.secure.flash_enc_key_valid && !security_.flash_encryption_use_same_key_enable) ||
        (secure_boot && security_.secure_boot_version == 1) || security_.keys_save_enable;
    try {
        if (writes_secure) require_secure_folder();
        // A reserved_burn_times without a counter target is refused here, not at the burn.
        if (encryption) static_cast<void>(crypt_cnt_target());
    } catch (const std::exception&) {
        refuse("provisioning refused");
    }
    if (encryption && !job_.secure.flash_enc_key_valid) {
        try {
            plan_flash_key(plan, loader, efuses);
        } catch (const std::exception&) {
            refuse("generate flash encrypt key error");
        }
    }
    if (encryption && job_.secure.flash_enc_key_valid) plan_held_flash_key(plan, efuses);
    // A version 1 boot loader digest cannot be made for a chip that
    // already encrypts its flash with a key this download does not know.
    if (loader.chip().secure_boot_v1 && secure_boot && security_.secure_boot_version == 1 &&
        !job_.secure.flash_encryption_1st_boot) {
        QB_LOG_ERROR(logger, "secure boot v1 enable, Not allow write flash");
        append_log("secure boot v1 enable, Not allow write flash\n");
        throw BurnEfuseKeyError(chip, "zan_write_flash");
    }
    if (secure_boot) {
        try {
            plan_boot_key(plan, efuses);
        } catch (const std::exception&) {
            refuse("generate secure boot key error");
        }
        try {
            const bool on = read_efuse_val(efuses, std::string(secure_boot_enable_field())).as_int() != 0;
            check_boot_loader(plan, efuses.model().model, coding_scheme(efuses), on);
        } catch (const std::exception&) {
            refuse("boot loader check error");
        }
    }
    // The record: its key and the file it goes to.
    if (security_.keys_save_enable) {
        if (security_.encrypt_keys_enable) {
            const std::string& configured = security_.encrypt_keys_aeskey_path;
            plan.record_key = stored_path(configured);
            const zansecure::SecretBytes k = read_given_key(*plan.record_key, "record key", configured);
            if (k.size() != 16 && k.size() != 24 && k.size() != 32)
                throw PlanRefusal(
                    fmt::format("the record key {} holds {} bytes; 16, 24 or 32 expected", configured, k.size()));
        }
        require_replaceable(secure_dir() /
                                (security_.encrypt_keys_enable ? kEncryptedKeyRecordName : kPlainKeyRecordName),
                            "key record");
    }
    // Every image as it goes into the flash, encrypted here with the key to be burnt.
    if (plan.flash_key && job_.secure.flash_encryption_1st_boot) {
        const int xts = is_zan50_link(loader) ? 0 : 1;
        for (DownloadEntry& e : plan.images) {
            job_.write_spot = {"host encryption", e.offset};
            const std::string encrypted = sibling(e.path, "-encrypt.bin");
            try {
                gen_encrypted_flash_image(encrypted, e.path, e.offset, plan.flash_key->bytes, xts);
            } catch (const std::exception& ex) {
                throw PlanRefusal(fmt::format("the image {} at 0x{:X} cannot be encrypted: {}", image_name(e.path),
                                              e.offset, ex.what()));
            }
            plan.plain_images[e.offset] = e.path;
            e.path = encrypted;
        }
    }
    return plan;
}

} // namespace quorben::engine
