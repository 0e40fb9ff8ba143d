// What every panel of a download page is built with: the chip model, the page
// (it selects the settings file) and the modes chosen at start.
#pragma once

#include <string>

namespace quorben::workspace::gui {

struct PanelContext {
    std::string chip;      // dash-less model name, "ZAN50M1"
    std::string name;      // page: "spi", "hspi" or "multi"
    bool factory = false;  // the factory page (work mode "factory")
    std::string work_mode; // "develop" or "factory"
    std::string load_mode; // "uart" or "usb"
};

} // namespace quorben::workspace::gui
