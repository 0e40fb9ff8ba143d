// Compression, throughput, scaling, CPU, memory and skip-unchanged of
// quorben-cli against virtual chips. Prints ratios; asserts nothing.
//
//   bench_engine [--size BYTES] [--ports N] [--baud B] [--memory-size BYTES]
//                [--only compress|throughput|memory|skip]
//
// ideal (one port) = compressed bytes x 10 / baud + the chip's flash time
// (docs/vchip.md: 25 ms per 64 KiB block erase, 0.25 us per programmed byte,
// 0.025 us per byte for the MD5 read-back).
#include "engine/codec.h"
#include "firmware_data.h"
#include "process_spawn.h"
#include "test_files.h"
#include "vchip_process.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
    std::size_t memory_size = 16u * 1024 * 1024;
    std::string only; // one section, or all
};

// Firmware-like: runs of code-like words, tables, text and some noise, so
// deflate saves about as much as on real images.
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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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

struct Chips {
    std::size_t flash_bytes = 4u * 1024 * 1024;
    bool pace = true;
    bool keep_state = false; // the same chips' flash for a second run
    std::vector<std::string> extra_args;
};

std::string flash_size_text(std::size_t bytes) {
    std::size_t mb = 4;
    while (mb * 1024 * 1024 < bytes) mb *= 2;
    return std::to_string(mb) + "MB";
}

Run download(const TempDir& dir, int ports, const Options& o, const std::string& tag, const Chips& how = {}) {
    std::vector<std::unique_ptr<VchipProcess>> chips;
    std::vector<std::string> args{"download",   "--workdir", (dir.path() / "work").string(), "--chip",
                                  "ZAN7100",    "--baud",    std::to_string(o.baud),         "--image",
                                  "app.bin@0x0"};
    args.insert(args.end(), how.extra_args.begin(), how.extra_args.end());
    for (int n = 0; n < ports; ++n) {
        const fs::path state = dir.path() / (tag + std::to_string(n));
        fs::create_directories(state);
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:5A:4E:00:%02X:%02X", ports, n);
        std::vector<std::string> chip_args{"--chip",  "ZAN7100",      "--pty",
                                           "--state", state.string(), "--mac",
                                           mac,       "--flash-size", flash_size_text(how.flash_bytes)};
        if (!how.pace) chip_args.push_back("--no-pace");
        chips.push_back(std::make_unique<VchipProcess>(chip_args));
        args.push_back("--port");
        args.push_back(chips.back()->port());
    }
    const Run r = run_tool(args, dir.path() / (tag + ".log"));
    for (auto& c : chips) c->stop();
    if (!how.keep_state)
        for (int n = 0; n < ports; ++n) fs::remove_all(dir.path() / (tag + std::to_string(n)));
    return r;
}

// CPU time of this thread: the figure does not depend on what else the
// machine runs (wall time is printed beside it).
double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void compression(std::size_t size) {
    std::printf("== compression (%zu bytes)\n", size);
    std::mt19937 rng(7);
    std::vector<std::uint8_t> random(size);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    const std::pair<const char*, std::vector<std::uint8_t>> sets[] = {
        {"firmware-like", firmware(size)},
        {"firmware-like2", quorben::test::firmware_like(size, 42)},
        {"random", random}};
    for (const auto& [name, data] : sets) {
        const std::size_t z9 = deflated_size(data);
        const double cpu0 = thread_cpu_s();
        const auto wall0 = Clock::now();
        const std::size_t best = quorben::engine::deflate_best(data).size();
        const double cpu_s = thread_cpu_s() - cpu0;
        const double wall_s = seconds_since(wall0);
        std::printf("%-14s zlib-9 %zu bytes, libdeflate-12 %zu bytes in %.2f s CPU (%.2f s wall)\n", name, z9, best,
                    cpu_s, wall_s);
        std::printf("%-14s compressed / zlib-9                 %.3f   (goal <= 0.97 on firmware-like)\n", name,
                    static_cast<double>(best) / static_cast<double>(z9));
        std::printf("%-14s compression CPU time / 1 s          %.3f   (goal < 1)\n", name, cpu_s);
    }
    std::printf("\n");
}

void throughput(const TempDir& dir, const Options& o, const std::vector<std::uint8_t>& image) {
    const std::size_t compressed = quorben::engine::deflate_best(image).size();
    const double blocks = static_cast<double>((o.size + 65535) / 65536);
    const double flash_s =
        blocks * 0.025 + static_cast<double>(o.size) * 0.25e-6 + static_cast<double>(o.size) * 0.025e-6;
    const double wire_s = static_cast<double>(compressed) * 10.0 / o.baud;
    const double ideal = wire_s + flash_s;
    const double mb = static_cast<double>(o.size) / 1e6;

    std::printf("== throughput: image %zu bytes, compressed %zu (%.1f %%), baud %u\n", o.size, compressed,
                100.0 * static_cast<double>(compressed) / static_cast<double>(o.size), o.baud);
    std::printf("ideal one port: %.2f s (wire %.2f s + flash %.2f s, with MD5 check)\n", ideal, wire_s, flash_s);

    const double chips_cpu_before = children_cpu();
    const Run one = download(dir, 1, o, "one");
    std::printf("one port:   %.2f s, status %d, tool CPU %.2f s, peak RSS %.1f MB\n", one.seconds, one.status,
                one.cpu_s, one.max_rss_kib / 1024.0);
    const Run many = download(dir, o.ports, o, "many");
    const double chips_cpu = children_cpu() - chips_cpu_before - one.cpu_s - many.cpu_s;
    std::printf("%d ports:  %.2f s, status %d, tool CPU %.2f s, peak RSS %.1f MB\n", o.ports, many.seconds, many.status,
                many.cpu_s, many.max_rss_kib / 1024.0);
    std::printf("virtual chips' CPU (not ours): %.2f s\n", chips_cpu);

    const double scaling = (o.ports * mb / many.seconds) / (o.ports * (mb / one.seconds));
    std::printf("one port elapsed / ideal            %.3f   (goal <= 1.10)\n", one.seconds / ideal);
    std::printf("%d-port aggregate / %d x one port   %.3f   (goal >= 0.90)\n", o.ports, o.ports, scaling);
    std::printf("tool CPU s per port-MB, one port    %.4f\n", one.cpu_s / mb);
    std::printf("tool CPU s per port-MB, %d ports    %.4f\n", o.ports, many.cpu_s / (o.ports * mb));
    std::printf("tool CPU / elapsed, %d ports        %.3f   (goal < 1 core)\n", o.ports, many.cpu_s / many.seconds);
    std::printf("tool peak RSS, %d ports             %.1f MB\n\n", o.ports, many.max_rss_kib / 1024.0);
    if (one.status != 0 || many.status != 0) throw std::runtime_error("a throughput run failed");
}

// Peak resident memory of the tool (wait4's ru_maxrss, the VmHWM of the
// process) with large images. The chips are not paced: memory does not
// depend on the wire, and twenty paced 16 MB writes would take minutes.
void memory(const Options& o) {
    TempDir dir;
    const auto image = firmware(o.memory_size);
    quorben::test::write_file(dir.path() / "work/app.bin", image);
    Options m = o;
    m.size = o.memory_size;
    Chips how;
    how.flash_bytes = o.memory_size;
    how.pace = false;
    std::printf("== memory: image %zu bytes, chips not paced\n", o.memory_size);
    const Run one = download(dir, 1, m, "mem-one", how);
    const Run many = download(dir, o.ports, m, "mem-many", how);
    std::printf("one port:   %.2f s, status %d, peak RSS %.1f MB\n", one.seconds, one.status, one.max_rss_kib / 1024.0);
    std::printf("%d ports:  %.2f s, status %d, peak RSS %.1f MB\n", o.ports, many.seconds, many.status,
                many.max_rss_kib / 1024.0);
    std::printf("tool peak RSS one port / 40 MB      %.3f   (goal < 1)\n", one.max_rss_kib / 1024.0 / 40.0);
    std::printf("tool peak RSS %d ports / 100 MB     %.3f   (goal < 1)\n\n", o.ports,
                many.max_rss_kib / 1024.0 / 100.0);
    if (one.status != 0 || many.status != 0) throw std::runtime_error("a memory run failed");
}

// A second download of the same image into the same chip with
// --skip-unchanged, against the first (full) one.
void skip_unchanged(const TempDir& dir, const Options& o) {
    Chips how;
    how.keep_state = true;
    std::printf("== skip unchanged: image %zu bytes, baud %u, one port\n", o.size, o.baud);
    const Run full = download(dir, 1, o, "skip", how);
    how.extra_args = {"--skip-unchanged"};
    const Run again = download(dir, 1, o, "skip", how);
    std::printf("full write %.2f s (status %d), unchanged re-flash %.2f s (status %d)\n", full.seconds, full.status,
                again.seconds, again.status);
    std::printf("unchanged re-flash / full write     %.3f   (goal < 0.10)\n\n", again.seconds / full.seconds);
    fs::remove_all(dir.path() / "skip0");
    if (full.status != 0 || again.status != 0) throw std::runtime_error("a skip-unchanged run failed");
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
        else if (a == "--memory-size")
            o.memory_size = std::stoul(next());
        else if (a == "--only")
            o.only = next();
        else
            throw std::invalid_argument("usage: bench_engine [--size BYTES] [--ports N] [--baud B] "
                                        "[--memory-size BYTES] [--only compress|throughput|memory|skip]");
    }
    if (o.size < 4096 || o.memory_size < 4096 || o.ports < 1 || o.ports > 20 || o.baud == 0)
        throw std::invalid_argument("--size and --memory-size >= 4096, --ports 1..20, --baud > 0");
    if (!o.only.empty() && o.only != "compress" && o.only != "throughput" && o.only != "memory" && o.only != "skip")
        throw std::invalid_argument("--only compress|throughput|memory|skip");
    return o;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        auto wanted = [&](const char* section) { return o.only.empty() || o.only == section; };
        TempDir dir;
        const auto image = firmware(o.size);
        quorben::test::write_file(dir.path() / "work/app.bin", image);
        if (wanted("compress")) compression(o.size);
        if (wanted("throughput")) throughput(dir, o, image);
        if (wanted("memory")) memory(o);
        if (wanted("skip")) skip_unchanged(dir, o);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_engine: %s\n", e.what());
        return 2;
    }
}
