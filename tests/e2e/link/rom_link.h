// The link tests' first step: a virtual chip's ROM loader, connected.
#pragma once

#include "link_session.h"
#include "virtual_chip.h"

#include <memory>
#include <string>

namespace quorben::test {

// Opens the model's ROM loader on the chip and connects ("no_reset" over a
// pty, which has no modem lines; a real reset over RFC 2217).
inline std::unique_ptr<zantool::Loader> connect_rom(const std::string& model, const VirtualChip& chip, Wire wire,
                                                    std::uint32_t baud = 115200) {
    auto loader = zantool::loader_class_for(model)(chip.port(), baud);
    loader->connect(wire == Wire::Pty ? "no_reset" : "default_reset", 4);
    return loader;
}

} // namespace quorben::test
