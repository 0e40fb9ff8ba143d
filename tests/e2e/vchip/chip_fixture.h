// A quorben-vchip process with its own state folder and a raw host on its port.
#pragma once

#include "raw_link.h"
#include "vchip_process.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace vchip_test {

struct ChipUnderTest {
    quorben::test::TempDir dir;
    std::unique_ptr<quorben::test::VchipProcess> proc;
    std::unique_ptr<Host> host;

    // transport: "--pty" or "--rfc2217"; extra: further options.
    ChipUnderTest(const std::string& model, std::vector<std::string> extra = {}, const std::string& transport = "--pty")
    {
        std::vector<std::string> args{"--chip", model, "--state", dir.path().string()};
        args.push_back(transport);
        if (transport == "--rfc2217")
            args.push_back("127.0.0.1:0");
        args.insert(args.end(), extra.begin(), extra.end());
        proc = std::make_unique<quorben::test::VchipProcess>(args);
        host = std::make_unique<Host>(proc->port());
    }

    std::filesystem::path state(const std::string& name) const { return dir.path() / name; }
    Bytes flash_file(const std::string& name = "flash.bin") const
    {
        std::ifstream f(state(name), std::ios::binary | std::ios::ate);
        Bytes b(static_cast<std::size_t>(std::max<std::streamoff>(0, f.tellg())));
        f.seekg(0);
        f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return b;
    }
};

} // namespace vchip_test
