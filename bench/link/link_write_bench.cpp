// Writes firmware-like and random data through the stub at several baud
// rates against the paced virtual chip (pty), compressed as the engine does
// (libdeflate at its highest level), and prints per case:
//   wire utilisation = bytes on the wire per second / (baud / 10), from the
//                      begin to the answer of the last block
//   elapsed / limit  where limit = max(wire time of what the host sends, the
//                    chip's flash time): the write can be no faster than the
//                    slower of the two, and overlapping them fully reaches 1
// Usage: link_write_bench [--size BYTES] [--bauds 921600,2000000]
//                         [--flash-timing fast|datasheet] [--smoke]
// fast is the virtual chip's default (docs/vchip.md), datasheet a typical
// serial NOR part; with datasheet at 2000000 baud the chip's flash is the
// limit, and elapsed / limit says whether the chip ever waits for the host.
#include "engine/codec.h"
#include "firmware_data.h"
#include "link_session.h"
#include "virtual_chip.h"

#include <algorithm>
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
struct Timing {
    double sector_erase_s;
    double block_erase_s;
    double program_s_per_byte;
};
constexpr Timing kFast{0.008, 0.025, 0.25e-6};
constexpr Timing kDatasheet{0.045, 0.150, 0.7e-3 / 256};

constexpr std::uint32_t kOffset = 0x10000;

// The stub erases the range as the write reaches it: 64 KiB block erases
// where a whole aligned block is still to go, else sectors.
double erase_time(const Timing& t, std::uint32_t offset, std::size_t raw) {
    double s = 0;
    std::uint64_t at = offset & ~0xFFFu;
    const std::uint64_t end = (offset + raw + 0xFFF) & ~std::uint64_t{0xFFF};
    while (at < end) {
        if (at % 0x10000 == 0 && at + 0x10000 <= end) {
            s += t.block_erase_s;
            at += 0x10000;
        } else {
            s += t.sector_erase_s;
            at += 0x1000;
        }
    }
    return s;
}

double flash_time(const Timing& t, std::uint32_t offset, std::size_t raw) {
    return erase_time(t, offset, raw) + static_cast<double>(raw) * t.program_s_per_byte;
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

Result run_case(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& z, std::uint32_t baud,
                const std::string& timing) {
    const quorben::test::VirtualChip chip("ZAN50R2",
                                          {.pace = true, .extra = {"--flash-size", "16MB", "--flash-timing", timing}});
    auto rom = zantool::loader_class_for("ZAN50R2")(chip.port(), 115200);
    rom->connect("no_reset", 3);
    auto stub = rom->run_stub();
    if (baud != 115200) stub->change_baud(baud);
    Result r;
    r.compressed = z.size();
    r.wire = wire_bytes(z, stub->FLASH_WRITE_SIZE());
    const auto start = Clock::now();
    write_stream(*stub, data, z, kOffset);
    // Until the answer to the last block: the chip has programmed everything.
    stub->settle_pending();
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The engine's register read after the last block (reported separately:
    // it measures the chip's latency, not the wire).
    const auto reg_start = Clock::now();
    stub->read_reg(zantool::Loader::CHIP_DETECT_MAGIC_REG_ADDR);
    r.reg_read_seconds = std::chrono::duration<double>(Clock::now() - reg_start).count();
    stub->flash_defl_finish(false);
    r.verified = stub->flash_md5sum(kOffset, static_cast<std::uint32_t>(data.size())) == zantool::md5_hex(data);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t size = 256 * 1024;
    std::vector<std::uint32_t> bauds{115200, 921600, 2000000};
    std::string timing = "fast";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            size = std::strtoul(argv[++i], nullptr, 0);
        } else if (a == "--bauds" && i + 1 < argc) {
            bauds.clear();
            std::stringstream ss(argv[++i]);
            for (std::string b; std::getline(ss, b, ',');) bauds.push_back(static_cast<std::uint32_t>(std::stoul(b)));
        } else if (a == "--flash-timing" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "fast" || std::string(argv[i + 1]) == "datasheet")) {
            timing = argv[++i];
        } else if (a == "--smoke") {
            size = 32 * 1024;
            bauds = {921600};
        } else {
            std::fprintf(stderr,
                         "usage: %s [--size BYTES] [--bauds B1,B2,...] [--flash-timing fast|datasheet] [--smoke]\n",
                         argv[0]);
            return 2;
        }
    }
    const Timing& t = timing == "datasheet" ? kDatasheet : kFast;
    const std::pair<const char*, std::vector<std::uint8_t>> sets[] = {{"firmware", firmware_like(size, 42)},
                                                                      {"random", random_bytes(size, 43)}};
    std::printf("flash timing %s\n", timing.c_str());
    std::printf("%-9s %8s %9s %10s %6s %8s %7s %7s %11s %13s %8s %s\n", "data", "baud", "raw", "compressed", "ratio",
                "seconds", "wire-s", "flash-s", "utilisation", "elapsed/limit", "reg-read", "md5");
    for (const auto& [name, data] : sets) {
        const auto z = quorben::engine::deflate_best(data);
        for (std::uint32_t baud : bauds) {
            // A failed write ends the run before any figure of it is printed.
            try {
                const Result r = run_case(data, z, baud, timing);
                if (!r.verified) {
                    std::printf("%-9s %8u failed: the flash's MD5 differs from the data\n", name, baud);
                    return 1;
                }
                const double wire_s = static_cast<double>(r.wire) * 10.0 / baud;
                const double flash_s = flash_time(t, kOffset, data.size());
                const double util = (static_cast<double>(r.wire) / r.seconds) / (baud / 10.0);
                std::printf("%-9s %8u %9zu %10zu %6.3f %8.2f %7.2f %7.2f %11.3f %13.3f %7.3fs %s\n", name, baud,
                            data.size(), r.compressed,
                            static_cast<double>(r.compressed) / static_cast<double>(data.size()), r.seconds, wire_s,
                            flash_s, util, r.seconds / std::max(wire_s, flash_s), r.reg_read_seconds, "ok");
            } catch (const std::exception& e) {
                std::printf("%-9s %8u failed: %s\n", name, baud, e.what());
                return 1;
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
