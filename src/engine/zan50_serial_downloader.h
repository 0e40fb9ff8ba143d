// The driver of every second-generation chip: MAC from the eFuses with its
// CRC, crystal, baud change and flash id over the family's own link, the flash
// supply voltage, the security warning, and the secured download (key
// preparation, key record, enable burns, key blocks, write, disable burns),
// the family's write step (encrypted writes) and the refusals of a download
// or an erase on a chip that is already secured. The model classes
// (zan50_models.h) set the constants that differ.
#pragma once

#include "engine/provision_plan.h"
#include "engine/security_settings.h"
#include "engine/zan7100_downloader.h"

#include "link/secure/secret.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace quorben::engine {

class ZAN50SerialDownloader : public ZAN7100Downloader {
public:
    std::optional<SecureWarning> secure_warning() const override;
    const SecuritySettings& security() const { return security_; }

    // MAC texts of the six bytes (most significant first): station, soft-AP
    // (+1), Bluetooth (+2) and Ethernet (+3), each last byte modulo 256.
    struct MacTexts {
        std::string sta, ap, bt, etnet;
    };
    static MacTexts mac_texts_of(const std::array<std::uint8_t, 6>& mac);
    // The MAC bytes from the two eFuse words (L, then H) and the CRC stored in H.
    static std::array<std::uint8_t, 6> mac_from_words(std::uint32_t low, std::uint32_t high);
    static std::uint8_t stored_mac_crc(std::uint32_t high) { return static_cast<std::uint8_t>((high >> 16) & 0xFF); }

protected:
    ZAN50SerialDownloader(std::string port, std::uint32_t baud, std::string name, std::string chip, int num,
                          std::string download_mode);

    // ---- hooks of the jobs ----------------------------------------------------------
    std::string config_voltage() const override { return flash_voltage_text(security_.config_voltage); }
    std::optional<bool> forced_no_stub() const override;
    std::unique_ptr<EfuseAccess> open_efuse(zantool::Loader& loader) override;
    bool get_mac(zantool::Loader& loader) override;
    void set_higher_baud(zantool::Loader& loader, std::uint32_t baud) override;
    void ready_rom_flash(zantool::Loader& loader) override;
    void get_crystal(zantool::Loader& loader) override;
    void efuse_config(zantool::Loader& loader, EfuseAccess* efuse) override;
    zantool::Loader* flash_erase_func(const std::string& port, std::uint32_t baud, const DownloadList& list,
                                      bool stub_mode, bool factory) override;
    // An already-secured chip is never erased, not even with force-write.
    void erase_refusal_check(zantool::Loader& loader) override;
    void zan_write_flash(zantool::Loader& loader, MyParam& param, EfuseAccess* efuse) override;
    bool write_flash(zantool::Loader& loader, MyParam& param) override;
    // The verification of a write under flash encryption: the ciphertext of
    // the key this download burnt, or none (logged) when the host never saw the chip's key.
    WriteOptions secured_verification(zantool::Loader& loader);
    // Flash encryption turns compression off in the write step.
    bool compresses_images() const override { return param_.compress && !security_.flash_encryption_en; }

    // ---- the secured download, step by step (secured_download.cpp) -------------------
    // What the steps of one download share.
    struct SecuredRun {
        zantool::Loader& loader;
        MyParam& param;
        const zanefuse::EfuseView* view = nullptr; // the job's eFuse view, or the burn commands' own
        bool sdm = false;                          // the chip is in secure download mode
        bool encryption = false;
        bool secure_boot = false;
        bool any = false;            // encryption or secure boot: a secured download
        bool forced = false;         // flash_force_write_enable
        bool keep_record = false;    // keys_save_enable
        bool disables = false;       // the settings name fields to burn once the images are in
        bool write_verified = false; // set by the write
    };
    struct SecuredStep {
        std::string_view name; // entered in the provisioning report once done
        bool (*applies)(const SecuredRun&);
        bool write_failure; // its failures are reported as the write step's
        // False when the download ends there (a stop).
        bool (ZAN50SerialDownloader::*run)(SecuredRun&);
    };
    // The steps of zan_write_flash, in the order they run.
    static std::span<const SecuredStep> secured_steps();
    bool open_burn_commands(SecuredRun& run);
    bool refuse_secured_chip(SecuredRun& run);
    bool patch_flash_size(SecuredRun& run);
    bool read_key_state(SecuredRun& run);
    bool plan_and_keep_keys(SecuredRun& run);
    bool record_keys(SecuredRun& run);
    bool check_sdm_boot_loader(SecuredRun& run);
    bool open_images(SecuredRun& run);
    bool burn_enables(SecuredRun& run);
    bool burn_keys(SecuredRun& run);
    bool write_secured_images(SecuredRun& run);
    bool check_boot_log(SecuredRun& run);
    bool burn_disables(SecuredRun& run);
    bool drop_chip_key_files_step(SecuredRun& run);

    // ---- what the steps use ----------------------------------------------------------
    virtual void zan_burn_security_key(zantool::Loader& loader, const zanefuse::EfuseView& efuses);
    virtual void enable_flash_crypt(zantool::Loader& loader, const zanefuse::EfuseView& efuses);
    virtual void enable_secure_boot(zantool::Loader& loader, const zanefuse::EfuseView& efuses);
    virtual void save_encrypt_keys();
    // Appends the record line of this chip's MAC and reports it.
    void append_record(const std::vector<std::optional<zansecure::SecretBytes>>& fields);
    // The counter value the flash-encryption enable burn reaches, from
    // reserved_burn_times; a value the model has no target for is refused.
    virtual std::uint64_t crypt_cnt_target() const;
    // The bit that says secure boot of the configured version is on.
    std::string_view secure_boot_enable_field() const;

    // ---- the provisioning plan (provision_plan.h) ------------------------------------
    // Every key, file and image of the download checked and made ready, with
    // nothing burnt and no key file replaced; the key files of the chip are
    // named by its MAC. A refusal is BurnEfuseKeyError
    // (keys, digest, boot loader, ./secure) or a PlanRefusal (record, images).
    ProvisionPlan plan_provisioning(zantool::Loader& loader, const zanefuse::EfuseView& efuses);
    void plan_flash_key(ProvisionPlan& plan, zantool::Loader& loader, const zanefuse::EfuseView& efuses);
    void plan_boot_key(ProvisionPlan& plan, const zanefuse::EfuseView& efuses);
    // The key file that an earlier download of this chip kept, for a chip that holds its key.
    void plan_held_flash_key(ProvisionPlan& plan, const zanefuse::EfuseView& efuses);
    // The boot loader of the plan's images is one the chip accepts under
    // secure boot; a list without one passes only when the chip keeps a loader
    // it already boots that way.
    void check_boot_loader(const ProvisionPlan& plan, zanefuse::ChipId model, std::uint64_t coding,
                           bool boots_own_loader);
    // The plan's first one-way step: its key files written (under the key
    // files' lock, each replaced by rename), its images taken as the download list.
    void keep_plan_keys(const ProvisionPlan& plan);
    // Once the chip passed: its key files wiped and removed (the chip and,
    // when kept, the record hold its keys). A failed chip keeps them for its retry.
    void drop_chip_key_files();
    // Throws a plain error with the refusal text.
    void zan_efuse_secure_check(zantool::Loader& loader, const zanefuse::EfuseView& efuses);
    // (found, key as hex text) of a readable flash-encryption key block.
    std::pair<bool, std::string> fe_block_key_check(zantool::Loader& loader, const zanefuse::EfuseView& efuses);

    // Fields burnt by one enable call, recorded in the provisioning report.
    void burn_enable_fields(const zanefuse::FieldValues& values);
    // The boot-log check, when enabled; a failure is StartLogCheckError.
    void firmware_log_check(zantool::Loader& loader);
    // Runs a key burn and enters the keys it burnt in the report, also when it fails midway.
    void burn_keys_reported(const std::function<void(std::vector<ProvisionedKey>*)>& burn);
    // Burns enable or disable fields and reports them, also when the call
    // fails after its program command went out.
    void burn_fields_reported(const zanefuse::FieldValues& values, bool enable);
    void report_fields(const zanefuse::FieldValues& values);
    void record_mac_texts(const MacTexts& texts, bool with_etnet);
    bool is_zan50_link(const zantool::Loader& loader) const;

    // ---- constants (the model classes set them) ---------------------------------------
    std::string_view flash_encrypt_enable_bits_name = "FLASH_CRYPT_CNT";
    std::uint64_t flash_encrypt_enable_bits_mask = 3;
    std::string_view secure_boot_enable_bit_name = "ABS_DONE_0";
    std::uint32_t bootloader_offset = 0x1000;

    SecuritySettings security_;
};

} // namespace quorben::engine
