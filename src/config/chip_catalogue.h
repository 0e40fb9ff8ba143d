// The chip catalogue: every model the tool knows, in the order of the mode
// window's chip choice. The model name (display name without its dash) is the
// key of every per-chip table; its lower-case form names ./configure/<dir>.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quorben::config {

struct ChipModel {
    std::string_view display_name; // as shown in the mode window
    std::string_view model_name;   // handed to the rest of the program
    std::string_view dir;          // ./configure/<dir>
    bool usb;                      // load mode "usb" may be chosen
};

inline constexpr std::array<ChipModel, 11> chip_type_maps{{
    {"ZAN7100", "ZAN7100", "zan7100", false},
    {"ZAN50", "ZAN50", "zan50", false},
    {"ZAN50-M1", "ZAN50M1", "zan50m1", true},
    {"ZAN50-R2", "ZAN50R2", "zan50r2", true},
    {"ZAN50-M2", "ZAN50M2", "zan50m2", true},
    {"ZAN50-R1", "ZAN50R1", "zan50r1", false},
    {"ZAN50-R5", "ZAN50R5", "zan50r5", true},
    {"ZAN50-L1", "ZAN50L1", "zan50l1", true},
    {"ZAN50-V1", "ZAN50V1", "zan50v1", true},
    {"ZAN50-R51", "ZAN50R51", "zan50r51", true},
    {"ZAN50-R4", "ZAN50R4", "zan50r4", true},
}};

struct ModeChoice {
    std::string_view label; // as shown
    std::string_view value; // as handed on
};

inline constexpr std::array<ModeChoice, 2> work_mode_maps{{{"Develop", "develop"}, {"Factory", "factory"}}};
inline constexpr std::array<ModeChoice, 2> download_type_maps{{{"UART", "uart"}, {"USB", "usb"}}};

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The catalogue row of a model name, in any case; nullptr when unknown.
constexpr const ChipModel* find_chip(std::string_view model_name) {
    for (const ChipModel& c : chip_type_maps)
        if (equal_ignore_case(c.model_name, model_name)) return &c;
    return nullptr;
}

constexpr bool usb_access_chip(std::string_view model_name) {
    const ChipModel* c = find_chip(model_name);
    return c != nullptr && c->usb;
}

namespace detail {
constexpr bool catalogue_is_consistent() {
    for (const ChipModel& c : chip_type_maps) {
        std::size_t m = 0;
        for (char ch : c.display_name) {
            if (ch == '-') continue;
            if (m >= c.model_name.size() || c.model_name[m] != ch) return false;
            ++m;
        }
        if (m != c.model_name.size() || c.dir.size() != c.model_name.size()) return false;
        for (std::size_t i = 0; i < c.dir.size(); ++i)
            if (c.dir[i] != ascii_lower(c.model_name[i])) return false;
    }
    for (std::size_t i = 0; i < chip_type_maps.size(); ++i)
        for (std::size_t j = i + 1; j < chip_type_maps.size(); ++j)
            if (chip_type_maps[i].model_name == chip_type_maps[j].model_name) return false;
    return true;
}
} // namespace detail

static_assert(detail::catalogue_is_consistent(), "model name = display name without '-', dir = its lower case, unique");

} // namespace quorben::config
