// The secured download: refusals, key preparation, key record, host
// encryption, enable burns, key blocks, the write and the disable burns, in
// that order of one-way effects. Each burn, key and record is entered in the
// provisioning report as soon as it is done, so a download that fails midway
// still reports what it left on the chip.
#include "config/file_io.h"
#include "engine/console.h"
#include "engine/efuse_access.h"
#include "engine/key_record.h"
#include "engine/secure_burn.h"
#include "engine/secure_checks.h"
#include "engine/secure_paths.h"
#include "engine/zan50_models.h"
#include "link/efuse/chip_state.h"
#include "link/efuse/efuse_tables.h"
#include "link/secure/secret_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

namespace quorben::engine {

using zantool::Loader;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kFlashCryptConfig = 15;
constexpr std::uint64_t kFlashCryptConfigValue = 15;

// The sibling of an image: its path without the extension plus `suffix`.
std::string sibling(const std::string& image, std::string_view suffix) {
    fs::path p(image);
    p.replace_extension();
    return p.string() + std::string(suffix);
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

std::optional<zansecure::SecretBytes> key_field(bool on, const std::optional<fs::path>& path) {
    if (!on || !path) return std::nullopt;
    return zansecure::read_secret_file(*path);
}

} // namespace

void ZAN50SerialDownloader::report_fields(const zanefuse::FieldValues& values) {
    update_provision([&](std::optional<ProvisionReport>& r) {
        if (!r) r.emplace();
        r->fuses_burnt.insert(r->fuses_burnt.end(), values.begin(), values.end());
    });
}

void ZAN50SerialDownloader::burn_fields_reported(const zanefuse::FieldValues& values, bool enable) {
    zanefuse::EfuseCommands& cmds = require(downloader_zanefuse);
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
    if (auto refusal = secure_refusal(efuses, names, SecureJob::Download, dl_list)) throw zantool::FatalError(*refusal);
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

void ZAN50SerialDownloader::zan_gen_flash_encrpt_key(Loader& loader, const zanefuse::EfuseView&,
                                                     const std::optional<std::string>& readback_hex) {
    if (!security_.flash_encryption_en) return;
    require_secure_folder();
    if (security_.flash_encryption_use_same_key_enable && !readback_hex) {
        const fs::path customer = stored_path(security_.flash_encryption_use_same_key_path);
        if (!fs::exists(customer)) {
            console_line("flash encryption key not exist ,please check");
            throw zantool::FatalError("the customer flash encryption key file " + customer.string() + " does not exist");
        }
        // The chip gets the given key; a file of this chip's own would hold a key that it never gets.
        flash_key_path = customer;
        return;
    }
    // A key read back from the chip is the one it holds, given key or not: burning another over it would mix both.
    if (security_.flash_encryption_use_same_key_enable)
        append_log("the chip already holds a flash key: that key is kept and recorded, not the given one\n");
    const config::LockedFile lock = lock_key_files();
    flash_key_path = flash_key_file(identity().ZAN_MAC_STA.value_or(""));
    gen_flash_encrypt_key(loader, *flash_key_path, readback_hex);
}

void ZAN50SerialDownloader::zan_gen_secure_boot_key(Loader& loader, const zanefuse::EfuseView& efuses) {
    if (security_.secure_boot_version != 1) {
        boot_key_path = stored_path(security_.public_key_digest_path);
        console_line("ZAN50 secure boot v2 skip generate key");
        return;
    }
    require_secure_folder();
    const std::string mac = identity().ZAN_MAC_STA.value_or("");
    boot_key_path = boot_key_file(mac);
    boot_pem_path = boot_pem_file(mac);
    {
        const config::LockedFile lock = lock_key_files();
        gen_secure_boot_key(loader, *boot_key_path, *boot_pem_path, efuses);
    }
    // The boot loader goes to offset 0 behind its digest.
    for (DownloadEntry& e : dl_list) {
        if (e.offset != bootloader_offset) continue;
        const std::string digested = sibling(e.path, "-digest-0x0000.bin");
        gen_secure_boot_digest(nullptr, e.path, *boot_key_path, digested);
        e = DownloadEntry{digested, 0};
    }
}

void ZAN50SerialDownloader::save_encrypt_keys() {
    std::vector<std::optional<zansecure::SecretBytes>> fields;
    fields.push_back(key_field(security_.flash_encryption_en, flash_key_path));
    fields.push_back(key_field(security_.secure_boot_en, boot_key_path));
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

void ZAN50SerialDownloader::enable_flash_crypt(Loader&, const zanefuse::EfuseView& efuses) {
    // Each reserved cycle leaves two counter bits unburnt.
    static constexpr std::array<std::uint64_t, 4> kTargets{0x7F, 0x1F, 0x07, 0x01};
    const std::int64_t reserved = security_.reserved_burn_times;
    if (reserved < 0 || reserved >= static_cast<std::int64_t>(kTargets.size()))
        throw zantool::FatalError(fmt::format("reserved_burn_times {} is not 0 to 3", reserved));
    const std::uint64_t target = kTargets[static_cast<std::size_t>(reserved)];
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
    const std::string bit = security_.secure_boot_version == 1 ? "ABS_DONE_0" : "ABS_DONE_1";
    if (read_efuse_val(efuses, bit).as_int() != 0) {
        append_log("secure boot already enable\n");
        return;
    }
    append_log("enable secure boot...\n");
    burn_enable_fields({{bit, 1}});
    append_log("enable secure boot done\n");
}

void ZAN50SerialDownloader::zan_burn_security_key(Loader&, const zanefuse::EfuseView&) {
    const std::optional<fs::path> boot = security_.secure_boot_en ? boot_key_path : std::nullopt;
    const std::optional<fs::path> flash = security_.flash_encryption_en ? flash_key_path : std::nullopt;
    burn_keys_reported([&](std::vector<ProvisionedKey>* burnt) {
        zan50_burn_security_key(require(downloader_zanefuse), security_.secure_boot_version, boot, flash, logger,
                                burnt);
    });
}

// ---- the newer models -------------------------------------------------------------------

void ZAN50RMDownloader::enable_flash_crypt(Loader&, const zanefuse::EfuseView&) {
    // A 3-bit counter: all three bits, or one with a later cycle left.
    std::uint64_t target = 0;
    if (security_.reserved_burn_times == 0)
        target = 7;
    else if (security_.reserved_burn_times == 1)
        target = 1;
    else
        throw zantool::FatalError(fmt::format("reserved_burn_times {} is not 0 or 1", security_.reserved_burn_times));
    burn_enable_fields({{"SPI_BOOT_CRYPT_CNT", target}});
}

void ZAN50RMDownloader::enable_secure_boot(Loader&, const zanefuse::EfuseView&) {
    burn_enable_fields({{"SECURE_BOOT_EN", 1}});
}

void ZAN50RMDownloader::zan_burn_security_key(Loader& loader, const zanefuse::EfuseView&) {
    const std::optional<fs::path> flash = security_.flash_encryption_en ? flash_key_path : std::nullopt;
    std::optional<fs::path> digest;
    if (security_.secure_boot_en && !security_.public_key_digest_path.empty()) {
        digest = stored_path(security_.public_key_digest_path);
        if (!fs::exists(*digest)) {
            console_line("public key digest path invalid!!,please check security.conf file");
            throw zantool::FatalError("the public key digest file " + digest->string() + " does not exist");
        }
    }
    burn_keys_reported([&](std::vector<ProvisionedKey>* burnt) {
        zan50RM_burn_security_key(loader, require(downloader_zanefuse), flash, security_.flash_encrypt_key_block_index,
                                  digest, security_.public_key_digest_block_index, logger, burnt);
    });
}

void ZAN50RMDownloader::save_encrypt_keys() {
    std::vector<std::optional<zansecure::SecretBytes>> fields;
    fields.push_back(key_field(security_.flash_encryption_en, flash_key_path));
    append_record(fields);
}

// ---- the download -------------------------------------------------------------------------

void ZAN50SerialDownloader::zan_write_flash(Loader& loader, MyParam& param, EfuseAccess* efuse) {
    const bool sdm = loader.secure_download_mode;
    const bool encryption = security_.flash_encryption_en;
    const bool secure_boot = security_.secure_boot_en;
    const bool any = encryption || secure_boot;
    downloader_zanefuse.reset();
    flash_key_path.reset();
    boot_key_path.reset();
    boot_pem_path.reset();
    flash_enc_key_valid = false;
    flash_encryption_1st_boot = false;
    plain_images_.clear();
    if (any) {
        update_provision([&](std::optional<ProvisionReport>& r) {
            r.emplace();
            r->flash_encryption = encryption;
            r->secure_boot = secure_boot;
            r->secure_boot_version = secure_boot ? security_.secure_boot_version : 0;
        });
    }

    // 1. Burns go through a command object on this link; reads through the
    //    job's view (a secure download mode ROM shows neither).
    const zanefuse::EfuseView* view = efuse ? &efuse->view() : nullptr;
    if (!sdm) {
        try {
            downloader_zanefuse = zanefuse::efuse_interface::init_commands(loader, {.do_not_confirm = true});
            downloader_zanefuse->efuses().postpone = true;
            downloader_zanefuse->check_error(true, true);
        } catch (const std::exception& e) {
            console_line(fmt::format("download tool recover error:{}", e.what()));
        }
        if (view == nullptr && downloader_zanefuse) view = &downloader_zanefuse->efuses();
        if (!security_.flash_write_force_enable) {
            try {
                if (view == nullptr) throw zantool::FatalError("the chip's eFuses could not be read");
                zan_efuse_secure_check(loader, *view);
            } catch (const std::exception& e) {
                QB_LOG_ERROR(logger, "ZAN50 efuse secure check fail:{}", e.what());
                append_log(fmt::format("ZAN50 efuse secure check fail:{}\n", e.what()));
                throw SecurceEncryptCheckError(chip, "zan_write_flash", {std::current_exception()});
            }
        }
    }
    // 2.
    if (stop_requested()) return;
    // 3.
    try {
        write_spot_ = {"flash size update", std::nullopt};
        update_flash_size(loader);
    } catch (const std::exception& e) {
        console_line(e.what());
        throw ChipFlashDownloadError(chip, "zan_write_flash", write_failure_context());
    }
    // 4. Keys and record, before anything is burnt.
    if (!sdm) {
        if (view == nullptr) throw ChipFlashDownloadError(chip, "zan_write_flash");
        flash_enc_key_valid = zanefuse::is_flash_encryption_key_valid(loader);
        // A chip whose counter is already on (a download lost after its enable
        // burns, forced now) encrypts whatever it is sent with the key in its
        // fuses, a key burnt below included: its images go plain, as encrypted
        // writes. Encrypting them here as well would store them twice encrypted.
        const bool chip_encrypts =
            (*view)[flash_encrypt_enable_bits_name].get().as_int() % kCryptCntModulus == 1;
        flash_encryption_1st_boot = !flash_enc_key_valid && !chip_encrypts;
        if (encryption) {
            try {
                if (!flash_enc_key_valid) {
                    auto [found, text] = fe_block_key_check(loader, *view);
                    if (found)
                        append_log("the chip's flash key is in its eFuses but not yet protected: that key is kept\n");
                    else if (chip_encrypts)
                        append_log("flash encryption is already on in this chip but it holds no key yet: a new key "
                                   "is burnt\n");
                    zan_gen_flash_encrpt_key(loader, *view, found ? std::optional(text) : std::nullopt);
                } else {
                    // The chip holds its key: nothing to burn, nothing to encrypt here.
                    flash_key_path.reset();
                    append_log("flash encryption key already programmed: no new key is burnt\n");
                }
            } catch (const std::exception& e) {
                QB_LOG_ERROR(logger, "generate flash encrypt key error: {}", e.what());
                append_log(fmt::format("generate flash encrypt key error: {}\n", e.what()));
                throw BurnEfuseKeyError(chip, "zan_write_flash", {std::current_exception()});
            }
        }
        // A version 1 boot loader digest cannot be made for a chip that
        // already encrypts its flash with a key this download does not know.
        if (chip == "ZAN50" && secure_boot && security_.secure_boot_version == 1 && !flash_encryption_1st_boot) {
            QB_LOG_ERROR(logger, "secure boot v1 enable, Not allow write flash");
            append_log("secure boot v1 enable, Not allow write flash\n");
            throw BurnEfuseKeyError(chip, "zan_write_flash");
        }
        if (secure_boot) {
            try {
                zan_gen_secure_boot_key(loader, *view);
            } catch (const std::exception& e) {
                QB_LOG_ERROR(logger, "generate secure boot key error: {}", e.what());
                append_log(fmt::format("generate secure boot key error: {}\n", e.what()));
                throw BurnEfuseKeyError(chip, "zan_write_flash", {std::current_exception()});
            }
        }
        // A line with an empty flash field would read as "flash encryption off";
        // the chip's key, when it was recorded, is on its earlier line.
        if (security_.keys_save_enable && encryption && flash_enc_key_valid)
            append_log("key record: the chip held its flash key before this download; no line is added and its "
                       "earlier line, if any, stays the one that holds its key\n");
        else if (security_.keys_save_enable)
            save_encrypt_keys();
    } else if (any) {
        // Its ROM neither shows nor burns eFuses: the images are written as
        // they are, through the chip's own key when flash encryption is on.
        append_log("secure download mode: no eFuse is burnt by this download\n");
    }
    // 5.
    if (stop_requested()) return;

    // 6. The guarded block.
    struct CloseImages {
        MyParam& p;
        ~CloseImages() { p.addr_filename.clear(); }
    } close_images{param};
    try {
        if (encryption && flash_encryption_1st_boot && flash_key_path) {
            const int xts = is_zan50_link(loader) ? 0 : 1;
            for (DownloadEntry& e : dl_list) {
                write_spot_ = {"host encryption", e.offset};
                const std::string encrypted = sibling(e.path, "-encrypt.bin");
                gen_encrypted_flash_image(encrypted, e.path, e.offset, *flash_key_path, kFlashCryptConfig, xts);
                plain_images_[e.offset] = e.path;
                e.path = encrypted;
            }
        }
        DownloadList ordered = dl_list;
        std::ranges::stable_sort(ordered, {}, &DownloadEntry::offset);
        param.addr_filename.clear();
        for (const auto& [path, offset] : ordered) param.addr_filename.push_back({offset, path});
        set_state(ZAN_DL_DOWNLOADING);
        if (ordered.empty()) wait_unless_stopped(2s);
        if (!sdm) {
            write_spot_ = {"enable burns", std::nullopt};
            if (stop_requested()) return;
            if (encryption) enable_flash_crypt(loader, *view);
            if (secure_boot) enable_secure_boot(loader, *view);
            write_spot_ = {"key burns", std::nullopt};
            if (stop_requested()) return;
            if (any) zan_burn_security_key(loader, *view);
        }
        if (!write_flash(loader, param)) return;
        if (!any) {
            write_spot_ = {"boot-log check", std::nullopt};
            firmware_log_check(loader);
            set_state(ZAN_DL_FINISH);
        }
    } catch (...) {
        rethrow_write_failure();
    }
    if (!any) return;

    // 7. The disable fields, once the images are in the flash.
    if (!sdm && !security_.burn_value_dict.empty()) {
        burn_fields_reported(security_.burn_value_dict, false);
    }
    // 8.
    firmware_log_check(loader);
    set_state(ZAN_DL_FINISH);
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
