// Throughput, scaling, CPU and memory of quorben-cli against paced virtual
// chips. Prints ratios; asserts nothing.
//
//   bench_engine [--size BYTES] [--ports N] [--baud B] [--keep]
//
// ideal (one port) = compressed bytes x 10 / baud + the chip's flash time
// (docs/vchip.md: 25 ms per 64 KiB block erase, 0.25 us per programmed byte,
// 0.025 us per byte for the MD5 read-back).
#include "process_spawn.h"
#include "test_files.h"
#include "vchip_process.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quorben::test::TempDir;
using quorben::test::VchipProcess;
using Clock = std::chrono::steady_clock;

struct Options {
    std::size_t size = 4u * 1024 * 1024;
    int ports = 20;
    std::uint32_t baud = 921600;
};

// Firmware-like: runs of code-like words, tables, text and some noise, so
// level-9 deflate saves about as much as on real images.
std::vector<std::uint8_t> firmware(std::size_t size) {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> b;
    b.reserve(size);
    const char* words[] = {"lamp_toggle", "qb_fault", "kettle_poll", "relay_set", "dim_get", "quorben_task"};
    while (b.size() < size) {
        switch (rng() % 4) {
            case 0: // instruction-like words with few distinct opcodes
                for (int i = 0; i < 64; ++i) {
                    const std::uint32_t w = 0x00400000u | ((rng() % 32) << 8) | (rng() % 16);
                    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
                }
                break;
            case 1: // strings
                for (int i = 0; i < 16; ++i)
                    for (const char* c = words[rng() % 6]; *c; ++c) b.push_back(static_cast<std::uint8_t>(*c));
                break;
            case 2: // noise (constants, keys)
                for (int i = 0; i < 96; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
                break;
            default: // zero-filled tables
                b.insert(b.end(), 64 + rng() % 192, 0);
        }
    }
    b.resize(size);
    b[0] = 0xE9;
    return b;
}

std::size_t deflated_size(const std::vector<std::uint8_t>& data) {
    uLongf out_len = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(out_len);
    if (compress2(out.data(), &out_len, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
        throw std::runtime_error("deflate failed");
    return out_len;
}

struct Run {
    double seconds = 0;
    double cpu_s = 0;     // the tool's user + system time
    long max_rss_kib = 0; // the tool's peak resident memory
    int status = -1;
};

Run run_tool(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> all{QUORBEN_CLI_EXE};
    all.insert(all.end(), args.begin(), args.end());
    quorben::test::SpawnActions fa;
    fa.open(1, log, O_WRONLY | O_CREAT | O_TRUNC, 0644).dup2(1, 2);
    const auto start = Clock::now();
    const pid_t pid = quorben::test::spawn_process(std::move(all), fa);
    if (pid < 0) throw std::runtime_error("cannot start quorben-cli");
    int status = 0;
    rusage ru{};
    // wait4 gives this child's own usage: the virtual chips are other children.
    if (wait4(pid, &status, 0, &ru) != pid) throw std::runtime_error("wait4 failed");
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.max_rss_kib = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

double children_cpu() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Run download(const TempDir& dir, int ports, const Options& o, const std::string& tag) {
    std::vector<std::unique_ptr<VchipProcess>> chips;
    std::vector<std::string> args{"download",   "--workdir", (dir.path() / "work").string(), "--chip",
                                  "ZAN7100",    "--baud",    std::to_string(o.baud),         "--image",
                                  "app.bin@0x0"};
    for (int n = 0; n < ports; ++n) {
        const fs::path state = dir.path() / (tag + std::to_string(n));
        fs::create_directories(state);
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:5A:4E:00:%02X:%02X", ports, n);
        chips.push_back(std::make_unique<VchipProcess>(
            std::vector<std::string>{"--chip", "ZAN7100", "--pty", "--state", state.string(), "--mac", mac}));
        args.push_back("--port");
        args.push_back(chips.back()->port());
    }
    const Run r = run_tool(args, dir.path() / (tag + ".log"));
    for (auto& c : chips) c->stop();
    for (int n = 0; n < ports; ++n) fs::remove_all(dir.path() / (tag + std::to_string(n)));
    return r;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--size")
            o.size = std::stoul(next());
        else if (a == "--ports")
            o.ports = std::stoi(next());
        else if (a == "--baud")
            o.baud = static_cast<std::uint32_t>(std::stoul(next()));
        else
            throw std::invalid_argument("usage: bench_engine [--size BYTES] [--ports N] [--baud B]");
    }
    if (o.size < 4096 || o.ports < 1 || o.ports > 20 || o.baud == 0)
        throw std::invalid_argument("--size >= 4096, --ports 1..20, --baud > 0");
    return o;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        TempDir dir;
        const auto image = firmware(o.size);
        quorben::test::write_file(dir.path() / "work/app.bin", image);

        const std::size_t compressed = deflated_size(image);
        const double blocks = static_cast<double>((o.size + 65535) / 65536);
        const double flash_s =
            blocks * 0.025 + static_cast<double>(o.size) * 0.25e-6 + static_cast<double>(o.size) * 0.025e-6;
        const double wire_s = static_cast<double>(compressed) * 10.0 / o.baud;
        const double ideal = wire_s + flash_s;
        const double mb = static_cast<double>(o.size) / 1e6;

        std::printf("image %zu bytes, deflated %zu (%.1f %%), baud %u\n", o.size, compressed,
                    100.0 * static_cast<double>(compressed) / static_cast<double>(o.size), o.baud);
        std::printf("ideal one port: %.2f s (wire %.2f s + flash %.2f s)\n", ideal, wire_s, flash_s);

        const double chips_cpu_before = children_cpu();
        const Run one = download(dir, 1, o, "one");
        std::printf("one port:   %.2f s, status %d, tool CPU %.2f s, peak RSS %.1f MB\n", one.seconds, one.status,
                    one.cpu_s, one.max_rss_kib / 1024.0);
        const Run many = download(dir, o.ports, o, "many");
        const double chips_cpu = children_cpu() - chips_cpu_before - one.cpu_s - many.cpu_s;
        std::printf("%d ports:  %.2f s, status %d, tool CPU %.2f s, peak RSS %.1f MB\n", o.ports, many.seconds,
                    many.status, many.cpu_s, many.max_rss_kib / 1024.0);
        std::printf("virtual chips' CPU (not ours): %.2f s\n\n", chips_cpu);

        const double scaling = (o.ports * mb / many.seconds) / (o.ports * (mb / one.seconds));
        std::printf("one port elapsed / ideal            %.3f   (goal <= 1.10)\n", one.seconds / ideal);
        std::printf("%d-port aggregate / %d x one port   %.3f   (goal >= 0.90)\n", o.ports, o.ports, scaling);
        std::printf("tool CPU s per port-MB, one port    %.4f\n", one.cpu_s / mb);
        std::printf("tool CPU s per port-MB, %d ports    %.4f\n", o.ports, many.cpu_s / (o.ports * mb));
        std::printf("tool CPU / elapsed, %d ports        %.3f   (goal < 1 core)\n", o.ports, many.cpu_s / many.seconds);
        std::printf("tool peak RSS, %d ports             %.1f MB (goal < 200 MB)\n", o.ports,
                    many.max_rss_kib / 1024.0);
        return one.status == 0 && many.status == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_engine: %s\n", e.what());
        return 2;
    }
}
