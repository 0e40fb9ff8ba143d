// The security settings of a second-generation driver, read once when the
// driver is built: what to provision (security.conf), the flash supply
// voltage (utility.conf), the key block indexes of the newer models, and the
// model's table of fields to burn after a secured download. A missing or
// malformed value is replaced by its default and written back.
#pragma once

#include "link/efuse/efuse_commands.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorben::engine {

// One option of a model's eFuse bit table: a truth value burns its field with
// 1; a number (default 7) burns its field with the number unless it is 0.
struct BurnOption {
    std::string_view option;
    std::string_view field;
    bool number = false;
};

// A line of the security warning that shows an option's configured value.
struct WarningLine {
    std::string_view format; // "DIS_USB_JTAG: {}\n"
    std::string_view option;
};

// What differs per model in the settings and the warning.
struct ModelSecurityTable {
    std::string_view chip;    // dash-less model text
    std::string_view section; // section of the eFuse bit table; empty: no table
    std::span<const BurnOption> options;
    std::string_view title; // warning title; empty: no warning
    std::span<const WarningLine> warning_lines;
    bool rm_series; // newer scheme: key block indexes, version 2 only
};

// The table of a dash-less model text; nullptr for a first-generation chip.
const ModelSecurityTable* model_security_table(std::string_view chip);

struct SecuritySettings {
    bool secure_boot_en = false;
    int secure_boot_version = 2;
    std::string public_key_digest_path; // as configured (a stored path)
    bool flash_encryption_en = false;
    bool flash_encryption_use_same_key_enable = false;
    std::string flash_encryption_use_same_key_path;
    std::int64_t reserved_burn_times = 0;
    bool keys_save_enable = false;
    bool encrypt_keys_enable = false;
    std::string encrypt_keys_aeskey_path;
    std::string config_voltage = "OFF";
    std::string cus_dis_pad_jtag = "0";
    bool flash_write_force_enable = false;
    int flash_encrypt_key_block_index = 1;
    int public_key_digest_block_index = 0;

    // The model's table options with their configured values, in reading order.
    struct OptionValue {
        BurnOption option;
        std::int64_t value; // 0/1 for a truth value
    };
    std::vector<OptionValue> bit_config;
    // Fields burnt after a secured download, in reading order.
    zanefuse::FieldValues burn_value_dict;

    bool any_security() const { return secure_boot_en || flash_encryption_en; }

    // Reads the settings of `chip`; `log` receives the note about an invalid
    // secure boot version.
    static SecuritySettings read(std::string_view chip, const std::function<void(std::string_view)>& log = {});
};

// The warning text of `table` with these settings (whatever the port number).
std::string secure_warning_text(const ModelSecurityTable& table, const SecuritySettings& s);

// The configured flash supply voltage as the jobs compare it and the eFuse
// step takes it: in upper case ("1.8v" -> "1.8V", "off" -> "OFF").
std::string flash_voltage_text(std::string_view configured);

} // namespace quorben::engine
