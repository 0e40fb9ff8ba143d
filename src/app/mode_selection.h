// The mode window's three choices and what "OK" hands over, without a window.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "link/chip_table.h"

namespace quorben::app {

struct ModeChoice {
    std::string_view label; // as shown
    std::string_view value; // as handed on
};

inline constexpr std::array<ModeChoice, 2> work_mode_maps{{{"Develop", "develop"}, {"Factory", "factory"}}};
inline constexpr std::array<ModeChoice, 2> download_type_maps{{{"UART", "uart"}, {"USB", "usb"}}};

struct ModeSelection {
    int chip_type = 0;     // catalogue index: a row of the chip table
    int work_mode = 0;     // index into work_mode_maps
    int download_mode = 0; // index into download_type_maps

    const zantool::ChipInfo& chip() const { return zantool::kChipTable[static_cast<std::size_t>(chip_type)]; }

    // Only chips with a USB load mode may choose it.
    bool load_mode_enabled() const { return chip().usb_load_mode; }

    // Out-of-range indices (no selection) leave the choice as it was.
    void select_chip(int index) { set(chip_type, index, zantool::kChipTable.size()); }
    void select_work_mode(int index) { set(work_mode, index, work_mode_maps.size()); }
    void select_download_mode(int index) { set(download_mode, index, download_type_maps.size()); }

    // Chip model name: the display name without its dash.
    std::string chip_model() const { return std::string(chip().model); }
    std::string work_mode_value() const {
        return std::string(work_mode_maps[static_cast<std::size_t>(work_mode)].value);
    }
    // "usb" only when chosen for a chip with a USB load mode; "uart" otherwise.
    std::string load_mode_value() const {
        const std::size_t i = load_mode_enabled() ? static_cast<std::size_t>(download_mode) : 0;
        return std::string(download_type_maps[i].value);
    }

private:
    static void set(int& field, int index, std::size_t size) {
        if (index >= 0 && static_cast<std::size_t>(index) < size) field = index;
    }
};

} // namespace quorben::app
