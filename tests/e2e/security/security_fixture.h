// The security tests' chip: a virtual chip (tests/support/virtual_chip.h)
// with a loader connected through the real link library, plus the helpers
// these tests share: writing images, reading the boot text.
#pragma once

#include "link/loader.h"
#include "test_bytes.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace sectest {

using Bytes = std::vector<std::uint8_t>;
using quorben::test::read_file;
using quorben::test::write_file;

// `dir` is the chip's state folder and the test's scratch folder both.
struct Chip {
    // Over RFC 2217 the reset lines work, so a test can reset the chip.
    Chip(const std::string& model, std::vector<std::string> extra = {}, bool rfc2217 = false)
        : model(model),
          vchip(model, {.wire = rfc2217 ? quorben::test::Wire::Rfc2217 : quorben::test::Wire::Pty,
                        .state = dir.path(),
                        .boot_log = "lamp_main: firmware " + model + " up\r\n",
                        .extra = std::move(extra)}) {
        loader = zantool::loader_class_for(model)(vchip.port(), 115200);
        loader->connect(rfc2217 ? "default_reset" : "no_reset", 4);
    }

    nlohmann::json efuse_json() const { return vchip.efuses(); }
    std::string firmware_text() const { return "lamp_main: firmware " + model + " up"; }

    std::string model;
    quorben::test::TempDir dir;
    quorben::test::VirtualChip vchip;
    std::unique_ptr<zantool::Loader> loader;
};

using quorben::test::hex;
using quorben::test::random_bytes;

// An image the ROM accepts as a boot loader: the magic byte, then code-like bytes.
inline Bytes boot_image(std::size_t n, unsigned seed) {
    Bytes b = random_bytes(n, seed);
    b[0] = zantool::Loader::ZAN_IMAGE_MAGIC;
    return b;
}

// Plain (or chip-encrypted) uncompressed write through the ROM.
inline void write_flash(zantool::Loader& l, Bytes data, std::uint32_t offset, bool encrypted = false) {
    const std::uint32_t block = l.FLASH_WRITE_SIZE();
    data.resize((data.size() + block - 1) / block * block, 0xFF);
    const std::uint32_t blocks = l.flash_begin(static_cast<std::uint32_t>(data.size()), offset, encrypted);
    for (std::uint32_t seq = 0; seq < blocks; ++seq)
        l.flash_block(std::span(data).subspan(seq * block, block), seq, encrypted);
}

// Reboots into the firmware and returns its boot text. The text that comes
// right behind the FlashEnd answer may stay in the loader's frame buffer, so
// when it does not show, a command line asks the firmware for its banner
// (the firmware answers a line with the same text).
inline std::string boot_and_read(zantool::Loader& l, const std::string& needle) {
    l.flash_finish(true);
    std::string text;
    std::array<std::uint8_t, 512> buf{};
    auto settled = [&] {
        // The firmware's text, or the ROM's complaint with its line end.
        for (const char* stop : {"invalid header", "secure boot check fail"}) {
            const auto at = text.find(stop);
            if (at != std::string::npos && text.find("\r\n", at) != std::string::npos) return true;
        }
        return text.find(needle) != std::string::npos;
    };
    auto read_for = [&](std::chrono::milliseconds budget) {
        const auto end = std::chrono::steady_clock::now() + budget;
        while (!settled() && std::chrono::steady_clock::now() < end) {
            const auto r = l.port().read_some(buf, std::chrono::milliseconds(100));
            text.append(reinterpret_cast<const char*>(buf.data()), r.count);
        }
    };
    read_for(std::chrono::milliseconds(700));
    for (int attempt = 0; attempt < 2 && !settled(); ++attempt) {
        static constexpr std::uint8_t kLine[] = {'A', 'T', '\r', '\n'};
        l.port().write(kLine);
        read_for(std::chrono::milliseconds(1500));
    }
    return text;
}

} // namespace sectest
