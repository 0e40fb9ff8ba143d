// The secured download: refusals, then the provisioning plan (every key,
// file and image checked, the images encrypted and the boot loader checked on
// the host), and only then the one-way effects in order: key files, key
// record, enable burns, key blocks, the write and the disable burns. Key
// files belong to one chip (named by its MAC) and are written under a lock
// that every program sharing ./secure takes. Each burn, key and record is
// entered in the provisioning report as soon as it is done, so a download
// that fails midway still reports what it left on the chip.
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
#include <span>

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#endif

namespace quorben::engine {

using zantool::Loader;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFlashCryptConfigValue = 15;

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

zanefuse::EfuseCommands& require(const std::unique_ptr<zanefuse::EfuseCommands>& cmds) {
    if (!cmds) throw zantool::FatalError("the chip's eFuses could not be opened for burning");
    return *cmds;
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

// The key of a key file, read whole; a missing file is named as configured.
zansecure::SecretBytes read_given_key(const fs::path& path, std::string_view what, std::string_view configured) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw PlanRefusal(fmt::format("the {} {} does not exist or is not a file", what, configured));
    try {
        return zansecure::read_secret_file(path, 4096);
    } catch (const std::exception& e) {
        throw PlanRefusal(fmt::format("the {} {} cannot be read: {}", what, configured, e.what()));
    }
}

// Key files are written one at a time by the ports and programs that share ./secure.
config::LockedFile lock_key_files() { return config::LockedFile::open(key_files_lock(), 0600); }

bool already_holds(const zanefuse::EfuseView& efuses, const std::string& name, std::uint64_t value) {
    try {
        return efuses.get(name).as_int() == value;
    } catch (const std::exception&) {
        return false; // unknown or unreadable here: the burn itself reports it
    }
}

// A record field: the planned key's bytes, when its feature is on.
std::optional<zansecure::SecretBytes> key_field(bool on, const std::optional<PlannedKey>& key) {
    if (!on || !key) return std::nullopt;
    return key->bytes;
}

} // namespace

std::string_view ZAN50SerialDownloader::secure_boot_enable_field() const {
    if (secure_boot_enable_bit_name != "ABS_DONE_0") return secure_boot_enable_bit_name;
    // The ZAN50 has one bit per version.
    return security_.secure_boot_version == 1 ? "ABS_DONE_0" : "ABS_DONE_1";
}

void ZAN50SerialDownloader::report_fields(const zanefuse::FieldValues& values) {
    update_provision([&](std::optional<ProvisionReport>& r) {
        if (!r) r.emplace();
        r->fuses_burnt.insert(r->fuses_burnt.end(), values.begin(), values.end());
    });
}

void ZAN50SerialDownloader::burn_fields_reported(const zanefuse::FieldValues& values, bool enable) {
    zanefuse::EfuseCommands& cmds = require(job_.secure.efuse_commands);
    // A field that already holds its value (a forced write on a chip whose
    // earlier download burnt it) is neither burnt again nor reported as burnt.
    zanefuse::FieldValues due;
    for (const auto& [name, value] : values) {
        if (already_holds(cmds.efuses(), name, value))
            append_log(fmt::format("{} already holds {}: not burnt again\n", name, value));
        else
            due.emplace_back(name, value);
    }
    if (due.empty()) return;
    const std::size_t programs_before = cmds.programmed_blocks().size();
    try {
        if (enable)
            efuse_enable_security(cmds, logger, due);
        else
            efuse_disable_functions(cmds, logger, due);
    } catch (const std::exception&) {
        // The fields go out in one program command; once it was sent they are
        // in the chip even when its answer or the check after it was lost.
        if (cmds.programmed_blocks().size() > programs_before) report_fields(due);
        throw;
    }
    report_fields(due);
}

void ZAN50SerialDownloader::burn_enable_fields(const zanefuse::FieldValues& values) {
    burn_fields_reported(values, true);
}

void ZAN50SerialDownloader::burn_keys_reported(const std::function<void(std::vector<ProvisionedKey>*)>& burn) {
    std::vector<ProvisionedKey> burnt;
    const auto report = [&] {
        if (burnt.empty()) return;
        update_provision([&](std::optional<ProvisionReport>& r) {
            if (!r) r.emplace();
            r->keys.insert(r->keys.end(), burnt.begin(), burnt.end());
        });
    };
    try {
        burn(&burnt);
    } catch (...) {
        // What went out before the failure is on the chip for good.
        report();
        throw;
    }
    report();
}

void ZAN50SerialDownloader::zan_efuse_secure_check(Loader&, const zanefuse::EfuseView& efuses) {
    const SecureFuseNames names{flash_encrypt_enable_bits_name, secure_boot_enable_bit_name, bootloader_offset};
    if (auto refusal = secure_refusal(efuses, names, SecureJob::Download, job_.list))
        throw zantool::FatalError(*refusal);
}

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
    if (chip == "ZAN50" && secure_boot && security_.secure_boot_version == 1 &&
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

void ZAN50SerialDownloader::keep_plan_keys(const ProvisionPlan& plan) {
    {
        // Each file replaced by rename (0600): a process killed midway leaves
        // the old key or the new one, and at worst a temporary file that the
        // next start sweeps.
        std::optional<config::LockedFile> lock;
        for (const std::optional<PlannedKey>* k : {&plan.flash_key, &plan.signing_key, &plan.boot_key}) {
            if (!*k || (*k)->given) continue;
            if (!lock) lock.emplace(lock_key_files());
            zansecure::write_secret_file((*k)->file, (*k)->bytes.bytes());
        }
    }
    job_.secure.flash_key_path = plan.flash_key ? std::optional((*plan.flash_key).file) : std::nullopt;
    job_.secure.boot_key_path = plan.boot_key ? std::optional((*plan.boot_key).file) : std::nullopt;
    job_.secure.boot_pem_path = plan.signing_key ? std::optional((*plan.signing_key).file) : std::nullopt;
    job_.list = plan.images;
}

void ZAN50SerialDownloader::drop_chip_key_files() {
    if (!job_.secure.plan) return;
    std::optional<config::LockedFile> lock;
    for (const std::optional<PlannedKey>* k : {&job_.secure.plan->flash_key, &job_.secure.plan->signing_key,
                                               &job_.secure.plan->boot_key, &job_.secure.plan->held_flash_key}) {
        if (!*k || (*k)->given) continue;
        if (!lock) lock.emplace(lock_key_files());
        const std::string name = (*k)->file.filename().string();
        try {
            zansecure::remove_secret_file((*k)->file);
            append_log(fmt::format("key file {} wiped and removed: the chip holds its key{}\n", name,
                                   security_.keys_save_enable ? ", and so does the key record" : ""));
        } catch (const std::exception& e) {
            // The chip is done; a key file left in the folder is the operator's to remove.
            QB_LOG_ERROR(logger, "key file {} not removed: {}", name, e.what());
            append_log(fmt::format("WARNING: key file {} could not be removed: {}\n", name, e.what()));
        }
    }
}

void ZAN50SerialDownloader::save_encrypt_keys() {
    const ProvisionPlan none;
    const ProvisionPlan& plan = job_.secure.plan ? *job_.secure.plan : none;
    std::vector<std::optional<zansecure::SecretBytes>> fields;
    fields.push_back(key_field(security_.flash_encryption_en, plan.flash_key));
    fields.push_back(key_field(security_.secure_boot_en, plan.boot_key));
    append_record(fields);
}

void ZAN50SerialDownloader::append_record(const std::vector<std::optional<zansecure::SecretBytes>>& fields) {
    const std::string mac = identity().ZAN_MAC_STA.value_or("");
    const std::optional<fs::path> record_key =
        security_.encrypt_keys_enable ? std::optional(stored_path(security_.encrypt_keys_aeskey_path)) : std::nullopt;
    const KeyRecordAppend written = append_key_record(secure_dir(), mac, fields, record_key);
    if (written.superseded > 0)
        append_log(fmt::format("key record: {} earlier line(s) of this chip marked superseded; its new line holds the "
                               "keys it gets now\n",
                               written.superseded));
    update_provision([&](std::optional<ProvisionReport>& r) {
        if (!r) r.emplace();
        r->record_files.push_back(written.file.string());
        r->records_superseded += written.superseded;
    });
}

std::uint64_t ZAN50SerialDownloader::crypt_cnt_target() const {
    // Each reserved cycle leaves two counter bits unburnt.
    static constexpr std::array<std::uint64_t, 4> kTargets{0x7F, 0x1F, 0x07, 0x01};
    const std::int64_t reserved = security_.reserved_burn_times;
    if (reserved < 0 || reserved >= static_cast<std::int64_t>(kTargets.size()))
        throw PlanRefusal(fmt::format("reserved_burn_times {} is not 0 to 3", reserved));
    return kTargets[static_cast<std::size_t>(reserved)];
}

void ZAN50SerialDownloader::enable_flash_crypt(Loader&, const zanefuse::EfuseView& efuses) {
    const std::uint64_t target = crypt_cnt_target();
    zanefuse::FieldValues burn;
    if (read_efuse_val(efuses, "FLASH_CRYPT_CNT").as_int() < target)
        burn.emplace_back("FLASH_CRYPT_CNT", target);
    else
        append_log("FLASH_CRYPT_CNT already has bigger value\n");
    if (read_efuse_val(efuses, "FLASH_CRYPT_CONFIG").as_int() != kFlashCryptConfigValue)
        burn.emplace_back("FLASH_CRYPT_CONFIG", kFlashCryptConfigValue);
    if (!burn.empty()) burn_enable_fields(burn);
}

void ZAN50SerialDownloader::enable_secure_boot(Loader&, const zanefuse::EfuseView& efuses) {
    const std::string bit(secure_boot_enable_field());
    if (read_efuse_val(efuses, bit).as_int() != 0) {
        append_log("secure boot already enable\n");
        return;
    }
    append_log("enable secure boot...\n");
    burn_enable_fields({{bit, 1}});
    append_log("enable secure boot done\n");
}

void ZAN50SerialDownloader::zan_burn_security_key(Loader&, const zanefuse::EfuseView&) {
    const std::optional<fs::path> boot = security_.secure_boot_en ? job_.secure.boot_key_path : std::nullopt;
    const std::optional<fs::path> flash = security_.flash_encryption_en ? job_.secure.flash_key_path : std::nullopt;
    burn_keys_reported([&](std::vector<ProvisionedKey>* burnt) {
        zan50_burn_security_key(require(job_.secure.efuse_commands), security_.secure_boot_version, boot, flash, logger,
                                burnt);
    });
}

// ---- the newer models -------------------------------------------------------------------

std::uint64_t ZAN50RMDownloader::crypt_cnt_target() const {
    // A 3-bit counter: all three bits, or one with a later cycle left.
    if (security_.reserved_burn_times == 0) return 7;
    if (security_.reserved_burn_times == 1) return 1;
    throw PlanRefusal(fmt::format("reserved_burn_times {} is not 0 or 1", security_.reserved_burn_times));
}

void ZAN50RMDownloader::enable_flash_crypt(Loader&, const zanefuse::EfuseView&) {
    burn_enable_fields({{"SPI_BOOT_CRYPT_CNT", crypt_cnt_target()}});
}

void ZAN50RMDownloader::enable_secure_boot(Loader&, const zanefuse::EfuseView&) {
    burn_enable_fields({{"SECURE_BOOT_EN", 1}});
}

void ZAN50RMDownloader::zan_burn_security_key(Loader& loader, const zanefuse::EfuseView&) {
    const std::optional<fs::path> flash = security_.flash_encryption_en ? job_.secure.flash_key_path : std::nullopt;
    std::optional<fs::path> digest;
    if (security_.secure_boot_en && !security_.public_key_digest_path.empty()) {
        digest = stored_path(security_.public_key_digest_path);
        if (!fs::exists(*digest)) {
            console_line("public key digest path invalid!!,please check security.conf file");
            throw zantool::FatalError("the public key digest file " + digest->string() + " does not exist");
        }
    }
    burn_keys_reported([&](std::vector<ProvisionedKey>* burnt) {
        zan50RM_burn_security_key(loader, require(job_.secure.efuse_commands), flash,
                                  security_.flash_encrypt_key_block_index, digest,
                                  security_.public_key_digest_block_index, logger, burnt);
    });
}

void ZAN50RMDownloader::save_encrypt_keys() {
    std::vector<std::optional<zansecure::SecretBytes>> fields;
    fields.push_back(
        key_field(security_.flash_encryption_en, job_.secure.plan ? job_.secure.plan->flash_key : std::nullopt));
    append_record(fields);
}

// ---- the download -------------------------------------------------------------------------

std::span<const ZAN50SerialDownloader::SecuredStep> ZAN50SerialDownloader::secured_steps() {
    using Self = ZAN50SerialDownloader;
    using Run = const SecuredRun&;
    // The whole download, in the order it runs, each step with the downloads
    // it belongs to. Nothing one-way happens before "burn the enable fields":
    // every input is checked and every key file kept by then.
    static constexpr SecuredStep kSteps[] = {
        {"open the eFuse commands", [](Run r) { return !r.sdm; }, false, &Self::open_burn_commands},
        {"refuse an already secured chip", [](Run r) { return !r.sdm && !r.forced; }, false,
         &Self::refuse_secured_chip},
        {"update the flash size", [](Run) { return true; }, false, &Self::patch_flash_size},
        {"read the chip's key state", [](Run r) { return !r.sdm; }, false, &Self::read_key_state},
        {"plan the provisioning and keep its key files", [](Run r) { return !r.sdm && r.any; }, false,
         &Self::plan_and_keep_keys},
        {"record the keys", [](Run r) { return !r.sdm && r.keep_record; }, false, &Self::record_keys},
        {"check the boot loader in secure download mode", [](Run r) { return r.sdm && r.any; }, false,
         &Self::check_sdm_boot_loader},
        {"open the images", [](Run) { return true; }, true, &Self::open_images},
        {"burn the enable fields", [](Run r) { return !r.sdm; }, true, &Self::burn_enables},
        {"burn the keys", [](Run r) { return !r.sdm; }, true, &Self::burn_keys},
        {"write the images", [](Run) { return true; }, true, &Self::write_secured_images},
        {"check the boot log", [](Run r) { return !r.any; }, true, &Self::check_boot_log},
        {"burn the disable fields", [](Run r) { return r.any && !r.sdm && r.disables; }, false, &Self::burn_disables},
        {"check the boot log", [](Run r) { return r.any; }, false, &Self::check_boot_log},
        {"drop the chip's key files", [](Run r) { return r.any && r.write_verified; }, false,
         &Self::drop_chip_key_files_step},
    };
    return kSteps;
}

void ZAN50SerialDownloader::zan_write_flash(Loader& loader, MyParam& param, EfuseAccess* efuse) {
    SecuredRun run{loader, param, efuse ? &efuse->view() : nullptr};
    run.sdm = loader.secure_download_mode;
    run.encryption = security_.flash_encryption_en;
    run.secure_boot = security_.secure_boot_en;
    run.any = run.encryption || run.secure_boot;
    run.forced = security_.flash_write_force_enable;
    run.keep_record = security_.keys_save_enable;
    run.disables = !security_.burn_value_dict.empty();
    // The plan's keys live no longer than the download; the images are
    // "closed" (dropped) on every path.
    struct Closing {
        std::optional<ProvisionPlan>& plan;
        MyParam& param;
        ~Closing() {
            param.addr_filename.clear();
            plan.reset();
        }
    } closing{job_.secure.plan, param};
    if (run.any) {
        update_provision([&](std::optional<ProvisionReport>& r) {
            r.emplace();
            r->flash_encryption = run.encryption;
            r->secure_boot = run.secure_boot;
            r->secure_boot_version = run.secure_boot ? security_.secure_boot_version : 0;
        });
    }
    for (const SecuredStep& step : secured_steps()) {
        if (!step.applies(run)) continue;
        bool go_on = false;
        if (step.write_failure) {
            try {
                go_on = (this->*step.run)(run);
            } catch (...) {
                rethrow_write_failure();
            }
        } else {
            go_on = (this->*step.run)(run);
        }
        // A step that ends the download early does so for a stop.
        if (!go_on) return;
        update_provision([&](std::optional<ProvisionReport>& r) {
            if (r) r->steps_done.emplace_back(step.name);
        });
    }
    set_state(ZAN_DL_FINISH);
}

bool ZAN50SerialDownloader::open_burn_commands(SecuredRun& run) {
    // Burns go through a command object on this link; reads through the
    // job's view (a secure download mode ROM shows neither).
    try {
        job_.secure.efuse_commands = zanefuse::efuse_interface::init_commands(run.loader, {.do_not_confirm = true});
        job_.secure.efuse_commands->efuses().postpone = true;
        job_.secure.efuse_commands->check_error(true, true);
    } catch (const std::exception& e) {
        console_line(fmt::format("download tool recover error:{}", e.what()));
    }
    if (run.view == nullptr && job_.secure.efuse_commands) run.view = &job_.secure.efuse_commands->efuses();
    return true;
}

bool ZAN50SerialDownloader::refuse_secured_chip(SecuredRun& run) {
    try {
        if (run.view == nullptr) throw zantool::FatalError("the chip's eFuses could not be read");
        zan_efuse_secure_check(run.loader, *run.view);
    } catch (const std::exception& e) {
        QB_LOG_ERROR(logger, "ZAN50 efuse secure check fail:{}", e.what());
        append_log(fmt::format("ZAN50 efuse secure check fail:{}\n", e.what()));
        throw SecurceEncryptCheckError(chip, "zan_write_flash", {std::current_exception()});
    }
    return true;
}

bool ZAN50SerialDownloader::patch_flash_size(SecuredRun& run) {
    if (stop_requested()) return false;
    try {
        job_.write_spot = {"flash size update", std::nullopt};
        update_flash_size(run.loader);
    } catch (const std::exception& e) {
        console_line(e.what());
        throw ChipFlashDownloadError(chip, "zan_write_flash", write_failure_context());
    }
    return true;
}

bool ZAN50SerialDownloader::read_key_state(SecuredRun& run) {
    if (run.view == nullptr) throw ChipFlashDownloadError(chip, "zan_write_flash");
    job_.secure.flash_enc_key_valid = zanefuse::is_flash_encryption_key_valid(run.loader);
    // A chip whose counter is already on (a download lost after its enable
    // burns, forced now) encrypts whatever it is sent with the key in its
    // fuses, a key burnt below included: its images go plain, as encrypted
    // writes. Encrypting them here as well would store them twice encrypted.
    const bool chip_encrypts = (*run.view)[flash_encrypt_enable_bits_name].get().as_int() % kCryptCntModulus == 1;
    job_.secure.flash_encryption_1st_boot = !job_.secure.flash_enc_key_valid && !chip_encrypts;
    // The chip holds its key: nothing to burn, nothing to encrypt here.
    if (run.encryption && job_.secure.flash_enc_key_valid)
        append_log("flash encryption key already programmed: no new key is burnt\n");
    return true;
}

bool ZAN50SerialDownloader::plan_and_keep_keys(SecuredRun& run) {
    // The whole plan first; only then key files, record and burns.
    job_.secure.plan = plan_provisioning(run.loader, *run.view);
    try {
        keep_plan_keys(*job_.secure.plan);
    } catch (const std::exception& e) {
        QB_LOG_ERROR(logger, "key file write error: {}", e.what());
        append_log(fmt::format("key file write error: {}\n", e.what()));
        throw BurnEfuseKeyError(chip, "zan_write_flash", {std::current_exception()});
    }
    return true;
}

bool ZAN50SerialDownloader::record_keys(SecuredRun& run) {
    // A line with an empty flash field would read as "flash encryption off";
    // the chip's key, when it was recorded, is on its earlier line.
    if (run.encryption && job_.secure.flash_enc_key_valid)
        append_log("key record: the chip held its flash key before this download; no line is added and its "
                   "earlier line, if any, stays the one that holds its key\n");
    else
        save_encrypt_keys();
    return true;
}

bool ZAN50SerialDownloader::check_sdm_boot_loader(SecuredRun& run) {
    // Its ROM neither shows nor burns eFuses: the images are written as
    // they are, through the chip's own key when flash encryption is on.
    append_log("secure download mode: no eFuse is burnt by this download\n");
    // Its secure boot may well be on: a boot loader it is sent must still pass its check.
    const bool sends_loader =
        std::ranges::any_of(job_.list, [&](const DownloadEntry& e) { return e.offset == bootloader_offset; });
    if (!run.secure_boot || security_.secure_boot_version == 1 || !sends_loader) return true;
    try {
        ProvisionPlan plan;
        plan.images = job_.list;
        plan.boot_key.emplace();
        plan.boot_key->bytes = read_given_key(stored_path(security_.public_key_digest_path), "public key digest",
                                              security_.public_key_digest_path);
        check_boot_loader(plan, run.loader.chip().id, zanefuse::kCodingNone, true);
    } catch (const std::exception& e) {
        QB_LOG_ERROR(logger, "boot loader check error: {}", e.what());
        append_log(fmt::format("boot loader check error: {}\n", e.what()));
        throw BurnEfuseKeyError(chip, "zan_write_flash", {std::current_exception()});
    }
    return true;
}

bool ZAN50SerialDownloader::open_images(SecuredRun& run) {
    if (stop_requested()) return false;
    DownloadList ordered = job_.list;
    std::ranges::stable_sort(ordered, {}, &DownloadEntry::offset);
    run.param.addr_filename.clear();
    for (const auto& [path, offset] : ordered) run.param.addr_filename.push_back({offset, path});
    set_state(ZAN_DL_DOWNLOADING);
    if (ordered.empty()) wait_unless_stopped(2s);
    return true;
}

bool ZAN50SerialDownloader::burn_enables(SecuredRun& run) {
    job_.write_spot = {"enable burns", std::nullopt};
    if (stop_requested()) return false;
    if (run.encryption) enable_flash_crypt(run.loader, *run.view);
    if (run.secure_boot) enable_secure_boot(run.loader, *run.view);
    return true;
}

bool ZAN50SerialDownloader::burn_keys(SecuredRun& run) {
    job_.write_spot = {"key burns", std::nullopt};
    if (stop_requested()) return false;
    if (run.any) zan_burn_security_key(run.loader, *run.view);
    return true;
}

bool ZAN50SerialDownloader::write_secured_images(SecuredRun& run) {
    if (!write_flash(run.loader, run.param)) return false;
    run.write_verified = job_.secure.write_verified;
    return true;
}

bool ZAN50SerialDownloader::check_boot_log(SecuredRun& run) {
    if (!run.any) job_.write_spot = {"boot-log check", std::nullopt};
    firmware_log_check(run.loader);
    return true;
}

bool ZAN50SerialDownloader::burn_disables(SecuredRun&) {
    // The disable fields, once the images are in the flash.
    burn_fields_reported(security_.burn_value_dict, false);
    return true;
}

bool ZAN50SerialDownloader::drop_chip_key_files_step(SecuredRun&) {
    // Only after a verified write: a chip that passed unverified keeps its
    // key files, its flash may not hold what it should.
    drop_chip_key_files();
    return true;
}

void ZAN50SerialDownloader::firmware_log_check(Loader& loader) {
    if (!settings_.log_check_enable) return;
    try {
        check_log(loader);
    } catch (const std::exception& e) {
        QB_LOG_ERROR(logger, "firmware check fail:{}", e.what());
        append_log(fmt::format("firmware check fail:{}\n", e.what()));
        throw StartLogCheckError(chip, "check_log", {std::current_exception()});
    }
}

} // namespace quorben::engine
