/*
 * Reads a chip's security options from the configuration into a SecuritySettings and builds the
 * warning text that shows them before eFuses are burnt. Tables at the top give, per chip model,
 * the configuration section, the options with the eFuse field each one sets, and the lines of the
 * warning. SecuritySettings::read fills the general settings first and then walks the options of
 * the chip's table; secure_warning_text later takes the same table together with those settings.
 * Options and warning lines are joined by the option's name, so a name changed in one array must
 * be changed in the other.
 */
#include "engine/security_settings.h"

#include "config/param_save_load.h"
#include "engine/secure_paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace quorben::engine {

namespace {

using config::conf_get_bool;
using config::conf_get_int;
using config::conf_get_text;

// The last argument of the conf_get calls. Only config_voltage and cus_dis_pad_jtag are read with
// kUtility, the rest with kSecurity.
constexpr std::string_view kSecurity = "security";
constexpr std::string_view kUtility = "utility";
// The default for options marked as a number. It is not zero, so a number option left at its
// default still enters burn_value_dict, while a yes/no option defaults to false and stays out.
constexpr std::int64_t kNumberDefault = 7;

// The first name is the key in the configuration, the second the eFuse field to burn. They differ
// only in this table. The order here is also the order in which the fields enter burn_value_dict.
constexpr std::array kZan50Options{
    BurnOption{"jtag_disable", "JTAG_DISABLE"},
    BurnOption{"dl_encrypt_disable", "DISABLE_DL_ENCRYPT"},
    BurnOption{"dl_decrypt_disable", "DISABLE_DL_DECRYPT"},
    BurnOption{"dl_cache_disable", "DISABLE_DL_CACHE"},
};
// The order of these lines is that of the printed warning and need not follow the options. The
// second member must be a key from kZan50Options, not a field name: a key that is not found prints
// as False.
constexpr std::array kZan50Lines{
    WarningLine{"disable dl decrypt: {}\n", "dl_decrypt_disable"},
    WarningLine{"disable dl encrypt: {}\n", "dl_encrypt_disable"},
    WarningLine{"disable dl cache: {}\n", "dl_cache_disable"},
    WarningLine{"disable JTAG: {}\n\n", "jtag_disable"},
};

constexpr std::array kL1Options{
    BurnOption{"DIS_DIRECT_BOOT", "DIS_DIRECT_BOOT"},
    BurnOption{"SOFT_DIS_JTAG", "SOFT_DIS_JTAG"},
    BurnOption{"DIS_PAD_JTAG", "DIS_PAD_JTAG"},
    BurnOption{"DIS_USB_JTAG", "DIS_USB_JTAG"},
    BurnOption{"DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};
constexpr std::array kL1Lines{
    WarningLine{"DIS_USB_JTAG: {}\n", "DIS_USB_JTAG"},
    WarningLine{"DIS_PAD_JTAG: {}\n", "DIS_PAD_JTAG"},
    WarningLine{"SOFT_DIS_JTAG: {}\n", "SOFT_DIS_JTAG"},
    WarningLine{"DIS_DIRECT_BOOT: {}\n", "DIS_DIRECT_BOOT"},
    WarningLine{"DIS_DOWNLOAD_MANUAL_ENCRYPT: {}\n", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};

constexpr std::array kM1Options{
    BurnOption{"HARD_DIS_JTAG", "HARD_DIS_JTAG"},
    BurnOption{"SOFT_DIS_JTAG", "SOFT_DIS_JTAG"},
    BurnOption{"DIS_LEGACY_SPI_BOOT", "DIS_LEGACY_SPI_BOOT"},
    BurnOption{"DIS_BOOT_REMAP", "DIS_BOOT_REMAP"},
    BurnOption{"DIS_DOWNLOAD_ICACHE", "DIS_DOWNLOAD_ICACHE"},
    BurnOption{"DIS_DOWNLOAD_DCACHE", "DIS_DOWNLOAD_DCACHE"},
    BurnOption{"DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};
constexpr std::array kM1Lines{
    WarningLine{"HARD_DIS_JTAG: {}\n", "HARD_DIS_JTAG"},
    WarningLine{"SOFT_DIS_JTAG: {}\n", "SOFT_DIS_JTAG"},
    WarningLine{"DIS_LEGACY_SPI_BOOT: {}\n", "DIS_LEGACY_SPI_BOOT"},
    WarningLine{"DIS_BOOT_REMAP: {}\n", "DIS_BOOT_REMAP"},
    WarningLine{"DIS_DOWNLOAD_ICACHE: {}\n", "DIS_DOWNLOAD_ICACHE"},
    WarningLine{"DIS_DOWNLOAD_DCACHE: {}\n", "DIS_DOWNLOAD_DCACHE"},
    WarningLine{"DIS_DOWNLOAD_MANUAL_ENCRYPT: {}\n", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};

// The third member, true, marks an option whose value is a number rather than yes/no.
// SOFT_DIS_JTAG is such a number here, but a plain yes/no in kL1Options and kM1Options.
constexpr std::array kR2Options{
    BurnOption{"DIS_USB_JTAG", "DIS_USB_JTAG"},
    BurnOption{"DIS_PAD_JTAG", "DIS_PAD_JTAG"},
    BurnOption{"SOFT_DIS_JTAG", "SOFT_DIS_JTAG", true},
    BurnOption{"DIS_DIRECT_BOOT", "DIS_DIRECT_BOOT"},
    BurnOption{"DIS_DOWNLOAD_ICACHE", "DIS_DOWNLOAD_ICACHE"},
    BurnOption{"DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};
// The label is free text and the value comes from the option named behind it: the line labelled
// HARD_DIS_JTAG shows DIS_PAD_JTAG, as this table has no HARD_DIS_JTAG option. kR1Lines does the
// same.
constexpr std::array kR2Lines{
    WarningLine{"DIS_USB_JTAG: {}\n", "DIS_USB_JTAG"},
    WarningLine{"HARD_DIS_JTAG: {}\n", "DIS_PAD_JTAG"},
    WarningLine{"SOFT_DIS_JTAG: {}\n", "SOFT_DIS_JTAG"},
    WarningLine{"DIS_DIRECT_BOOT: {}\n", "DIS_DIRECT_BOOT"},
    WarningLine{"DIS_DOWNLOAD_ICACHE: {}\n", "DIS_DOWNLOAD_ICACHE"},
    WarningLine{"DIS_DOWNLOAD_MANUAL_ENCRYPT: {}\n", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};

constexpr std::array kM2Options{
    BurnOption{"DIS_USB_JTAG", "DIS_USB_JTAG"},
    BurnOption{"HARD_DIS_JTAG", "HARD_DIS_JTAG"},
    BurnOption{"SOFT_DIS_JTAG", "SOFT_DIS_JTAG", true},
    BurnOption{"DIS_USB_OTG_DOWNLOAD_MODE", "DIS_USB_OTG_DOWNLOAD_MODE"},
    BurnOption{"DIS_DIRECT_BOOT", "DIS_DIRECT_BOOT"},
    BurnOption{"DIS_DOWNLOAD_ICACHE", "DIS_DOWNLOAD_ICACHE"},
    BurnOption{"DIS_DOWNLOAD_DCACHE", "DIS_DOWNLOAD_DCACHE"},
    BurnOption{"DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};
constexpr std::array kM2Lines{
    WarningLine{"DIS_USB_JTAG: {}\n", "DIS_USB_JTAG"},
    WarningLine{"HARD_DIS_JTAG: {}\n", "HARD_DIS_JTAG"},
    WarningLine{"SOFT_DIS_JTAG: {}\n", "SOFT_DIS_JTAG"},
    WarningLine{"DIS_USB_OTG_DOWNLOAD_MODE: {}\n\n", "DIS_USB_OTG_DOWNLOAD_MODE"},
    WarningLine{"DIS_DIRECT_BOOT: {}\n", "DIS_DIRECT_BOOT"},
    WarningLine{"DIS_DOWNLOAD_ICACHE: {}\n", "DIS_DOWNLOAD_ICACHE"},
    WarningLine{"DIS_DOWNLOAD_DCACHE: {}\n", "DIS_DOWNLOAD_DCACHE"},
    WarningLine{"DIS_DOWNLOAD_MANUAL_ENCRYPT: {}\n", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};

constexpr std::array kR1Options{
    BurnOption{"DIS_PAD_JTAG", "DIS_PAD_JTAG"},
    BurnOption{"DIS_DIRECT_BOOT", "DIS_DIRECT_BOOT"},
    BurnOption{"DIS_DOWNLOAD_ICACHE", "DIS_DOWNLOAD_ICACHE"},
    BurnOption{"DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};
constexpr std::array kR1Lines{
    WarningLine{"HARD_DIS_JTAG: {}\n", "DIS_PAD_JTAG"},
    WarningLine{"DIS_DIRECT_BOOT: {}\n", "DIS_DIRECT_BOOT"},
    WarningLine{"DIS_DOWNLOAD_ICACHE: {}\n", "DIS_DOWNLOAD_ICACHE"},
    WarningLine{"DIS_DOWNLOAD_MANUAL_ENCRYPT: {}\n", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};

constexpr std::array kR4Options{
    BurnOption{"DIS_USB_JTAG", "DIS_USB_JTAG"},
    BurnOption{"SOFT_DIS_JTAG", "SOFT_DIS_JTAG", true},
    BurnOption{"DIS_DIRECT_BOOT", "DIS_DIRECT_BOOT"},
    BurnOption{"DIS_DOWNLOAD_MANUAL_ENCRYPT", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};
constexpr std::array kR4Lines{
    WarningLine{"DIS_USB_JTAG: {}\n", "DIS_USB_JTAG"},
    WarningLine{"SOFT_DIS_JTAG: {}\n", "SOFT_DIS_JTAG"},
    WarningLine{"DIS_DIRECT_BOOT: {}\n", "DIS_DIRECT_BOOT"},
    WarningLine{"DIS_DOWNLOAD_MANUAL_ENCRYPT: {}\n", "DIS_DOWNLOAD_MANUAL_ENCRYPT"},
};

// One configuration section shared by the ZAN50R2, ZAN50R5, ZAN50R51 and ZAN50R1 rows; a change
// here moves the options of all four. ZAN50R1 still has its own options and warning title.
constexpr std::string_view kRStar = "ZAN50R* EFUSE BIT CONFIG";
constexpr std::string_view kRTitle = "ZAN50R SECURITY FEATURES ENABLE";

// ZAN50-V1 provisions nothing: no table, no warning.
const std::array kTables{
    ModelSecurityTable{"ZAN50", "ZAN50 EFUSE BIT CONFIG", kZan50Options, "ZAN50 SECURITY FEATURES ENABLE", kZan50Lines,
                       false},
    ModelSecurityTable{"ZAN50L1", "ZAN50L1 EFUSE BIT CONFIG", kL1Options, "ZAN50L SECURITY FEATURES ENABLE", kL1Lines,
                       true},
    ModelSecurityTable{"ZAN50M1", "ZAN50M1 EFUSE BIT CONFIG", kM1Options, "ZAN50M SECURITY FEATURES ENABLE", kM1Lines,
                       true},
    ModelSecurityTable{"ZAN50R2", kRStar, kR2Options, kRTitle, kR2Lines, true},
    ModelSecurityTable{"ZAN50R5", kRStar, kR2Options, kRTitle, kR2Lines, true},
    ModelSecurityTable{"ZAN50R51", kRStar, kR2Options, kRTitle, kR2Lines, true},
    ModelSecurityTable{"ZAN50M2", "ZAN50M2 EFUSE BIT CONFIG", kM2Options, "ZAN50M2 SECURITY FEATURES ENABLE", kM2Lines,
                       true},
    ModelSecurityTable{"ZAN50R1", kRStar, kR1Options, "ZAN50R1 SECURITY FEATURES ENABLE", kR1Lines, true},
    ModelSecurityTable{"ZAN50R4", "ZAN50R4 EFUSE BIT CONFIG", kR4Options, "ZAN50R4 SECURITY FEATURES ENABLE", kR4Lines,
                       true},
    ModelSecurityTable{"ZAN50V1", {}, {}, {}, {}, true},
};

std::string truth(bool b) { return b ? "True" : "False"; }

} // namespace

// The name must match a row exactly. The result points into kTables, so it stays valid for the
// whole run and the caller must not free it. An unknown chip gives null, but ZAN50V1 gives a row
// with an empty section, so a caller has to tell the two cases apart.
const ModelSecurityTable* model_security_table(std::string_view chip) {
    const auto it = std::ranges::find(kTables, chip, &ModelSecurityTable::chip);
    return it != kTables.end() ? &*it : nullptr;
}

// An unknown chip is no error: it gets the general settings and no burn options. Members not
// assigned on the way keep the defaults of SecuritySettings.
SecuritySettings SecuritySettings::read(std::string_view chip, const std::function<void(std::string_view)>& log) {
    SecuritySettings s;
    const ModelSecurityTable* table = model_security_table(chip);
    // Only a chip with secure boot version 1 has a choice of version; for the others the
    // configured version is not even read.
    const bool chooses_version = zantool::chip_fact(chip, &zantool::ChipInfo::secure_boot_v1);
    s.secure_boot_en = conf_get_bool("SECURE BOOT", "secure_boot_en", false, chip, kSecurity);
    if (chooses_version) {
        const std::int64_t version = conf_get_int("SECURE BOOT", "secure_boot_version", 1, chip, kSecurity);
        // A wrong version is reported but does not stop the read: 3 is logged and then becomes 2,
        // like everything other than 1. The log is tested first because calling an empty
        // std::function throws.
        if (version != 1 && version != 2 && log) log("ZAN50 secure boot version invalid!!!!");
        s.secure_boot_version = version == 1 ? 1 : 2;
    }
    s.public_key_digest_path =
        conf_get_text("SECURE BOOT", "public_key_digest_path", kDefaultPublicKeyDigestPath, chip, kSecurity);
    s.flash_encryption_en = conf_get_bool("FLASH ENCRYPTION", "flash_encryption_en", false, chip, kSecurity);
    // The configuration says customer_key where the members say same_key; both names mean this one
    // setting and its path below.
    s.flash_encryption_use_same_key_enable =
        conf_get_bool("SECURE OTHER CONFIG", "flash_encryption_use_customer_key_enable", false, chip, kSecurity);
    s.flash_encryption_use_same_key_path = conf_get_text(
        "SECURE OTHER CONFIG", "flash_encryption_use_customer_key_path", kDefaultCustomerKeyPath, chip, kSecurity);
    s.reserved_burn_times = conf_get_int("FLASH ENCRYPTION", "reserved_burn_times", 0, chip, kSecurity);
    s.keys_save_enable = conf_get_bool("FLASH ENCRYPTION KEYS LOCAL SAVE", "keys_save_enable", false, chip, kSecurity);
    // This and the key path below count only with keys_save_enable on: plan_provisioning and
    // secure_warning_text look at them inside that condition.
    s.encrypt_keys_enable =
        conf_get_bool("FLASH ENCRYPTION KEYS LOCAL SAVE", "encrypt_keys_enable", false, chip, kSecurity);
    s.encrypt_keys_aeskey_path =
        conf_get_text("FLASH ENCRYPTION KEYS LOCAL SAVE", "encrypt_keys_aeskey_path", "", chip, kSecurity);
    s.config_voltage = conf_get_text("ZAN50_EFUSE_CONFIG", "config_voltage", "OFF", chip, kUtility);
    s.cus_dis_pad_jtag = conf_get_text("ZAN50_EFUSE_CONFIG", "cus_dis_pad_jtag", "0", chip, kUtility);
    s.flash_write_force_enable =
        conf_get_bool("SECURE OTHER CONFIG", "flash_force_write_enable", false, chip, kSecurity);

    // Stops for an unknown chip and for ZAN50V1, whose section is empty, leaving bit_config and
    // burn_value_dict unfilled. The null test has to come first, as the second test reads the
    // table.
    if (table == nullptr || table->section.empty()) return s;
    if (table->rm_series) {
        s.public_key_digest_block_index =
            static_cast<int>(conf_get_int("SECURE BOOT", "public_key_digest_block_index", 0, chip, kSecurity));
        // The index picks the key block by name: fe_block_key_check turns 1 into BLOCK_KEY1. The
        // ZAN50 itself uses the fixed BLOCK1, so its row skips this.
        s.flash_encrypt_key_block_index = static_cast<int>(conf_get_int(
            "FLASH ENCRYPTION", "flash_encrypt_key_block_index",
            zantool::chip_fact(chip, &zantool::ChipInfo::flash_key_block_default, std::uint8_t{1}), chip, kSecurity));
    }
    for (const BurnOption& o : table->options) {
        std::int64_t value = 0;
        if (o.number)
            value = conf_get_int(table->section, o.option, kNumberDefault, chip, kSecurity);
        else
            value = conf_get_bool(table->section, o.option, false, chip, kSecurity) ? 1 : 0;
        // Options at zero are kept here too, so that the warning can show them as off.
        s.bit_config.push_back({o, value});
        // Keyed by the eFuse field, not the option: jtag_disable set to true gives JTAG_DISABLE
        // with 1. A zero is left out, since an eFuse bit that stays 0 needs no burn.
        if (value != 0) s.burn_value_dict.emplace_back(std::string(o.field), static_cast<std::uint64_t>(value));
    }
    return s;
}

std::string flash_voltage_text(std::string_view configured) {
    std::string text(configured);
    // The cast to unsigned char is needed because std::toupper is undefined for a negative char. A
    // configured "off" becomes "OFF", the spelling of the default in read.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The settings must come from read for the same chip as the table. The opening sentence is added
// whatever the settings hold, so the decision to warn at all lies with the caller.
std::string secure_warning_text(const ModelSecurityTable& table, const SecuritySettings& s) {
    std::string text =
        "Some of secure boot and flash encryption function are enabled, efuse will be burned, Please make sure this "
        "is what you want!!!\n";
    text += fmt::format("\nsecure boot en: {}\n", truth(s.secure_boot_en));
    if (!table.rm_series) {
        text += fmt::format("secure boot version: {}\n", s.secure_boot_version);
        text += fmt::format("flash encryption en: {}\n", truth(s.flash_encryption_en));
        text += fmt::format("public key digest path: {}\n", s.public_key_digest_path);
        text += fmt::format("reserved burn times: {}\n\n", s.reserved_burn_times);
    } else {
        text += fmt::format("flash encryption en: {}\n", truth(s.flash_encryption_en));
        text += fmt::format("reserved burn times: {}\n\n", s.reserved_burn_times);
        text += fmt::format("flash encrypt key block index: {}\n\n", s.flash_encrypt_key_block_index);
    }
    if (s.keys_save_enable) {
        text += fmt::format("keys save en: {}\n", truth(s.keys_save_enable));
        if (s.encrypt_keys_enable) {
            text += fmt::format("encrypt keys en: {}\n", truth(s.encrypt_keys_enable));
            text += fmt::format("encrypt keys aeskey path: {}\n\n", s.encrypt_keys_aeskey_path);
        }
    }
    for (const WarningLine& line : table.warning_lines) {
        // The first option is the BurnOption stored with the value, the second its configuration
        // key.
        const auto it = std::ranges::find(s.bit_config, line.option, [](const auto& v) { return v.option.option; });
        std::string value = "False";
        // A number is printed as it is, so 7 shows as 7; a yes/no option holding 1 shows as True.
        if (it != s.bit_config.end()) value = it->option.number ? std::to_string(it->value) : truth(it->value != 0);
        // The format comes from a table at run time, so fmt::runtime turns off the compile-time
        // check. A malformed format would throw only when the warning is built.
        text += fmt::format(fmt::runtime(line.format), value);
    }
    return text;
}

} // namespace quorben::engine
