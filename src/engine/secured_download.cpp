// The secured download as a sequence of named steps (secured_steps): the
// refusals, the provisioning plan (secured_plan.cpp: every key, file and image
// checked on the host), and only then the one-way effects in order: key
// files, key record, enable burns, key blocks, the write and the disable
// burns. Key files belong to one chip (named by its MAC) and are written under
// a lock that every program sharing ./secure takes. Each burn, key, record and
// step done is entered in the provisioning report as soon as it is done, so a
// download that fails midway still reports what it left on the chip.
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
#include <ranges>
#include <span>

namespace quorben::engine {

using zantool::Loader;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFlashCryptConfigValue = 15;

zanefuse::EfuseCommands& require(const std::unique_ptr<zanefuse::EfuseCommands>& cmds) {
    if (!cmds) throw zantool::FatalError("the chip's eFuses could not be opened for burning");
    return *cmds;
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
