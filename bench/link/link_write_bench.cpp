// Writes firmware-like and random data through the stub at several baud
// rates against the paced virtual chip (pty) and prints, per case:
//   wire utilisation = bytes on the wire per second / (baud / 10), from the
//                      begin to the answer of the last block
//   elapsed / ideal  where ideal = wire bytes x 10 / baud + the chip's flash
//                    time (erase + program, from vchip's documented timing)
// Usage: link_write_bench [--size BYTES] [--bauds 115200,921600,2000000] [--smoke]
// The default size is quick; a full 4 MB run (--size 4194304) at 115200 with
// random data takes about six minutes.
#include "firmware_data.h"
#include "link_session.h"
#include "vchip_process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quorben::test;
using Clock = std::chrono::steady_clock;

// The virtual chip's flash timing (vchip/nor_flash.h, FlashTiming).
constexpr double kSectorEraseS = 0.008;
constexpr double kBlockEraseS = 0.025;
constexpr double kProgramSPerByte = 0.25e-6;

// The erase the chip does for a begin before it answers (our protocol
// erases up front; only the first block travels meanwhile).
double erase_time(std::uint32_t offset, std::size_t raw) {
    double t = 0;
    std::uint32_t at = offset & ~0xFFFu;
    const std::uint64_t end = offset + raw;
    while (at < end) {
        if (at % 0x10000 == 0 && at + 0x10000 <= end) {
            t += kBlockEraseS;
            at += 0x10000;
        } else {
            t += kSectorEraseS;
            at += 0x1000;
        }
    }
    return t;
}

double flash_time(std::uint32_t offset, std::size_t raw) {
    return erase_time(offset, raw) + static_cast<double>(raw) * kProgramSPerByte;
}

// Bytes the host puts on the wire for the data blocks: packet headers,
// block headers, SLIP escapes and frame ends.
std::size_t wire_bytes(const std::vector<std::uint8_t>& z, std::uint32_t block) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < z.size(); at += block) {
        const std::size_t len = std::min<std::size_t>(block, z.size() - at);
        n += 2 + zantool::protocol::kHeaderSize + 16 + len;
        for (std::size_t i = at; i < at + len; ++i) n += (z[i] == 0xC0 || z[i] == 0xDB) ? 1 : 0;
    }
    return n;
}

struct Result {
    double seconds = 0;
    std::size_t compressed = 0;
    std::size_t wire = 0;
    double reg_read_seconds = 0;
    bool verified = false;
};

Result run_case(const std::vector<std::uint8_t>& data, std::uint32_t baud) {
    TempDir dir;
    VchipProcess chip({"--chip", "ZAN50R2", "--pty", "--state", dir.path().string(), "--flash-size", "16MB"});
    auto rom = zantool::loader_class_for("ZAN50R2")(chip.port(), 115200);
    rom->connect("no_reset", 3);
    auto stub = rom->run_stub();
    if (baud != 115200) stub->change_baud(baud);
    const auto z = deflate9(data);
    Result r;
    r.compressed = z.size();
    r.wire = wire_bytes(z, stub->FLASH_WRITE_SIZE());
    const auto start = Clock::now();
    write_compressed(*stub, data, 0x10000);
    // Until the answer to the last block: the chip has programmed everything.
    stub->settle_pending();
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The engine's register read after the last block (reported separately:
    // it measures the chip's latency, not the wire).
    const auto reg_start = Clock::now();
    stub->read_reg(zantool::Loader::CHIP_DETECT_MAGIC_REG_ADDR);
    r.reg_read_seconds = std::chrono::duration<double>(Clock::now() - reg_start).count();
    stub->flash_defl_finish(false);
    r.verified = stub->flash_md5sum(0x10000, static_cast<std::uint32_t>(data.size())) == zantool::md5_hex(data);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t size = 256 * 1024;
    std::vector<std::uint32_t> bauds{115200, 921600, 2000000};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            size = std::strtoul(argv[++i], nullptr, 0);
        } else if (a == "--bauds" && i + 1 < argc) {
            bauds.clear();
            std::stringstream ss(argv[++i]);
            for (std::string b; std::getline(ss, b, ',');) bauds.push_back(static_cast<std::uint32_t>(std::stoul(b)));
        } else if (a == "--smoke") {
            size = 32 * 1024;
            bauds = {921600};
        } else {
            std::fprintf(stderr, "usage: %s [--size BYTES] [--bauds B1,B2,...] [--smoke]\n", argv[0]);
            return 2;
        }
    }
    const std::pair<const char*, std::vector<std::uint8_t>> sets[] = {{"firmware", firmware_like(size, 42)},
                                                                      {"random", random_bytes(size, 43)}};
    std::printf("%-9s %8s %9s %10s %6s %8s %11s %13s %8s %s\n", "data", "baud", "raw", "compressed", "ratio", "seconds",
                "utilisation", "elapsed/ideal", "reg-read", "md5");
    bool all_ok = true;
    for (const auto& [name, data] : sets) {
        for (std::uint32_t baud : bauds) {
            try {
                const Result r = run_case(data, baud);
                const double wire_s = static_cast<double>(r.wire) * 10.0 / baud;
                const double ideal = wire_s + flash_time(0x10000, data.size());
                const double util = (static_cast<double>(r.wire) / r.seconds) / (baud / 10.0);
                std::printf("%-9s %8u %9zu %10zu %6.3f %8.2f %11.3f %13.3f %7.3fs %s\n", name, baud, data.size(),
                            r.compressed, static_cast<double>(r.compressed) / static_cast<double>(data.size()),
                            r.seconds, util, r.seconds / ideal, r.reg_read_seconds, r.verified ? "ok" : "MISMATCH");
                all_ok = all_ok && r.verified;
            } catch (const std::exception& e) {
                std::printf("%-9s %8u failed: %s\n", name, baud, e.what());
                all_ok = false;
            }
            std::fflush(stdout);
        }
    }
    return all_ok ? 0 : 1;
}
