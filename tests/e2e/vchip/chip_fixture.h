// A quorben-vchip process with its own state folder and a raw host on its port.
#pragma once

#include "raw_link.h"
#include "test_files.h"
#include "vchip_process.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vchip_test {

struct ChipUnderTest {
    quorben::test::TempDir dir;
    std::unique_ptr<quorben::test::VchipProcess> proc;
    std::unique_ptr<Host> host;

    // transport: "--pty" or "--rfc2217"; extra: further options.
    ChipUnderTest(const std::string& model, std::vector<std::string> extra = {},
                  const std::string& transport = "--pty") {
        std::vector<std::string> args{"--chip", model, "--state", dir.path().string()};
        args.push_back(transport);
        if (transport == "--rfc2217") args.push_back("127.0.0.1:0");
        args.insert(args.end(), extra.begin(), extra.end());
        proc = std::make_unique<quorben::test::VchipProcess>(args);
        host = std::make_unique<Host>(proc->port());
    }

    std::filesystem::path state(const std::string& name) const { return dir.path() / name; }
    Bytes flash_file(const std::string& name = "flash.bin") const { return quorben::test::read_file(state(name)); }
};

} // namespace vchip_test
