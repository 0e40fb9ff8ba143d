/*
 * Loads, corrects and saves the three flash settings of a panel. Loading first squeezes the stored
 * 64-bit numbers into int, mapping misfits to values that normalized() is sure to reject, and
 * normalized() then puts in the defaults and notes each change. Saving writes the values as given,
 * without that check.
 */
#include "workspace/flash_settings.h"

#include "config/param_save_load.h"
#include "workspace/header_patch.h"

namespace quorben::workspace {

namespace {
constexpr std::string_view kSection = "FLASH_CRYSTAL";
const FlashSettings kDefaults{};

// A stored number too wide for an index becomes -1, which normalized() rejects.
int as_index(std::int64_t v) { return v < -1 || v > 255 ? -1 : static_cast<int>(v); }
} // namespace

FlashSettings normalized(FlashSettings raw, std::vector<std::string>* notes) {
    auto note = [&](std::string text) {
        if (notes) notes->push_back(std::move(text));
    };
    // s takes the corrections while raw keeps the rejected numbers for the notes.
    FlashSettings s = raw;
    if (s.disable_change_bin != 0 && s.disable_change_bin != 1) {
        note("SPICFGDIS " + std::to_string(raw.disable_change_bin) + " taken as 1 (images unchanged)");
        s.disable_change_bin = 1;
    }
    // The table size sets the bound, so an accepted index has an entry in the table.
    if (s.speed < 0 || s.speed >= static_cast<int>(speed_list_d.size())) {
        note("SPISPEED " + std::to_string(raw.speed) + " has no entry; using " + std::to_string(kDefaults.speed));
        s.speed = kDefaults.speed;
    }
    if (s.mode < 0 || s.mode >= static_cast<int>(mode_list.size())) {
        note("SPIMODE " + std::to_string(raw.mode) + " has no entry; using " + std::to_string(kDefaults.mode));
        s.mode = kDefaults.mode;
    }
    return s;
}

FlashSettings load_flash_settings(std::string_view chip, std::string_view name, std::vector<std::string>* notes) {
    FlashSettings raw;
    const std::int64_t dis = config::conf_get_int(kSection, "SPICFGDIS", kDefaults.disable_change_bin, chip, name);
    // Numbers other than 0 and 1 become 2, which fits an int and is still refused: a stored 7
    // turns into 2 here and into 1 in normalized().
    raw.disable_change_bin = dis == 0 ? 0 : (dis == 1 ? 1 : 2);
    raw.speed = as_index(config::conf_get_int(kSection, "SPISPEED", kDefaults.speed, chip, name));
    raw.mode = as_index(config::conf_get_int(kSection, "SPIMODE", kDefaults.mode, chip, name));
    return normalized(raw, notes);
}

bool save_flash_settings(std::string_view chip, std::string_view name, const FlashSettings& s) {
    return config::conf_save_param(chip, name, kSection,
                                   {{"SPICFGDIS", std::int64_t{s.disable_change_bin}},
                                    {"SPISPEED", std::int64_t{s.speed}},
                                    {"SPIMODE", std::int64_t{s.mode}}});
}

} // namespace quorben::workspace
