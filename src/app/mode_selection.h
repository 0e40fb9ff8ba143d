// The mode window's three choices and what "OK" hands over, without a window.
#pragma once

#include <cstddef>
#include <string>

#include "config/chip_catalogue.h"

namespace quorben::app {

struct ModeSelection {
    int chip_type = 0;     // index into chip_type_maps
    int work_mode = 0;     // index into work_mode_maps
    int download_mode = 0; // index into download_type_maps

    const config::ChipModel& chip() const { return config::chip_type_maps[static_cast<std::size_t>(chip_type)]; }

    // Only chips in the USB list may choose the load mode.
    bool load_mode_enabled() const { return chip().usb; }

    // Out-of-range indices (no selection) leave the choice as it was.
    void select_chip(int index) { set(chip_type, index, config::chip_type_maps.size()); }
    void select_work_mode(int index) { set(work_mode, index, config::work_mode_maps.size()); }
    void select_download_mode(int index) { set(download_mode, index, config::download_type_maps.size()); }

    // Chip model name: the display name without its dash.
    std::string chip_model() const { return std::string(chip().model_name); }
    std::string work_mode_value() const {
        return std::string(config::work_mode_maps[static_cast<std::size_t>(work_mode)].value);
    }
    // "usb" only when chosen for a chip in the USB list; "uart" otherwise.
    std::string load_mode_value() const {
        const std::size_t i = load_mode_enabled() ? static_cast<std::size_t>(download_mode) : 0;
        return std::string(config::download_type_maps[i].value);
    }

private:
    static void set(int& field, int index, std::size_t size) {
        if (index >= 0 && static_cast<std::size_t>(index) < size) field = index;
    }
};

} // namespace quorben::app
