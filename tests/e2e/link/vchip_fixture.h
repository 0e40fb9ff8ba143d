// A virtual chip process with its own state folder, reached over a
// pseudo-terminal or an RFC 2217 socket.
#pragma once

#include "link_session.h"
#include "test_files.h"
#include "vchip_process.h"

#include <memory>
#include <string>
#include <vector>

namespace quorben::test {

enum class Wire { Pty, Rfc2217 };

inline const char* wire_name(Wire w) { return w == Wire::Pty ? "pty" : "rfc2217"; }

struct VirtualChip {
    VirtualChip(const std::string& model, Wire wire, std::vector<std::string> extra = {}, bool pace = false) {
        std::vector<std::string> args{"--chip", model, "--state", dir.path().string()};
        if (wire == Wire::Pty)
            args.push_back("--pty");
        else
            args.insert(args.end(), {"--rfc2217", "127.0.0.1:0"});
        if (!pace) args.push_back("--no-pace");
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<VchipProcess>(args);
    }
    const std::string& port() const { return process->port(); }
    std::vector<std::uint8_t> flash(std::size_t offset, std::size_t len) const {
        return read_file_range(dir.path() / "flash.bin", offset, len);
    }

    TempDir dir;
    std::unique_ptr<VchipProcess> process;
};

// Opens the model's ROM loader on the chip and connects ("no_reset" over a
// pty, which has no modem lines; a real reset over RFC 2217).
inline std::unique_ptr<zantool::Loader> connect_rom(const std::string& model, const VirtualChip& chip, Wire wire,
                                                    std::uint32_t baud = 115200) {
    auto loader = zantool::loader_class_for(model)(chip.port(), baud);
    loader->connect(wire == Wire::Pty ? "no_reset" : "default_reset", 4);
    return loader;
}

} // namespace quorben::test
