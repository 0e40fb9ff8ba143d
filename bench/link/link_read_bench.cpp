// Reads flash through the stub's ReadFlash stream from the paced virtual chip
// (pty) and prints, per baud rate:
//   payload utilisation = flash bytes per second / (baud / 10)
//   wire utilisation    = bytes the chip put on the wire per second / (baud / 10)
//                         (payload, SLIP escapes and frame ends, digests)
// timed from the read request to the last byte checked, the whole-region MD5
// check by the chip included. The goal is 0.90 or more at 921600 and 2000000.
// Usage: link_read_bench [--size BYTES] [--bauds 921600,2000000] [--smoke]
#include "link/chips.h"
#include "link/loader.h"
#include "temp_dir.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quorben::test;
using Clock = std::chrono::steady_clock;

// Frames of the stream: payload plus SLIP escapes plus two END bytes each.
std::size_t wire_bytes(const std::vector<std::uint8_t>& data, std::size_t packet) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < data.size(); at += packet) {
        const std::size_t len = std::min(packet, data.size() - at);
        n += len + 2;
        for (std::size_t i = at; i < at + len; ++i) n += (data[i] == 0xC0 || data[i] == 0xDB) ? 1 : 0;
    }
    return n;
}

struct Result {
    double seconds = 0;
    bool same = false;
};

Result run_case(const std::vector<std::uint8_t>& flash, std::uint32_t size, std::uint32_t baud) {
    const quorben::test::VirtualChip chip("ZAN50R2",
                                          {.pace = true, .flash_contents = flash, .extra = {"--flash-size", "16MB"}});
    auto rom = zantool::loader_class_for("ZAN50R2")(chip.port(), 115200);
    rom->connect("no_reset", 3);
    auto stub = rom->run_stub();
    if (baud != 115200) stub->change_baud(baud);
    Result r;
    const auto start = Clock::now();
    const auto data = stub->read_flash(0, size);
    const bool digest_ok = stub->flash_md5sum(0, size) == zantool::md5_hex(data);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.same = digest_ok && std::equal(data.begin(), data.end(), flash.begin());
    return r;
}

} // namespace

int main(int argc, char** argv) {
    std::uint32_t size = 4 * 1024 * 1024;
    std::vector<std::uint32_t> bauds{921600, 2000000};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            size = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (a == "--bauds" && i + 1 < argc) {
            bauds.clear();
            std::stringstream ss(argv[++i]);
            for (std::string b; std::getline(ss, b, ',');) bauds.push_back(static_cast<std::uint32_t>(std::stoul(b)));
        } else if (a == "--smoke") {
            size = 64 * 1024;
            bauds = {921600};
        } else {
            std::fprintf(stderr, "usage: %s [--size BYTES] [--bauds B1,B2,...] [--smoke]\n", argv[0]);
            return 2;
        }
    }
    // Random bytes: the worst case for SLIP escapes, and nothing to compress.
    std::vector<std::uint8_t> flash(16 * 1024 * 1024);
    std::mt19937 rng(5);
    for (auto& b : flash) b = static_cast<std::uint8_t>(rng());

    const std::vector<std::uint8_t> region(flash.begin(), flash.begin() + size);
    std::printf("%8s %9s %8s %9s %9s %s\n", "baud", "bytes", "seconds", "payload", "wire", "check");
    bool all_ok = true;
    for (std::uint32_t baud : bauds) {
        try {
            const Result r = run_case(flash, size, baud);
            const double line_rate = baud / 10.0;
            const double payload = size / r.seconds / line_rate;
            const double wire = static_cast<double>(wire_bytes(region, 0x1000) + 16 + 2) / r.seconds / line_rate;
            std::printf("%8u %9u %8.2f %9.3f %9.3f %s\n", baud, size, r.seconds, payload, wire,
                        r.same ? "ok" : "MISMATCH");
            all_ok = all_ok && r.same;
        } catch (const std::exception& e) {
            std::printf("%8u failed: %s\n", baud, e.what());
            all_ok = false;
        }
        std::fflush(stdout);
    }
    return all_ok ? 0 : 1;
}
