// Compression, throughput, scaling, CPU, memory and skip-unchanged of
// quorben-cli against virtual chips. Prints ratios; asserts nothing.
//
//   bench_engine [--size BYTES] [--ports N] [--baud B] [--memory-size BYTES]
//                [--line-chips N] [--only compress|throughput|memory|skip|speed|line]
//
// A run whose download fails ends the program with a non-zero status before
// any figure of it is printed.
//
// ideal (one port) = compressed bytes x 10 / baud + the chip's flash time
// (docs/vchip.md: 25 ms per 64 KiB block erase, 0.25 us per programmed byte,
// 0.025 us per byte for the MD5 read-back).
#include "engine/codec.h"
#include "firmware_data.h"
#include "link/protocol.h"
#include "link/stub_image.h"
#include "process_spawn.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quorben::test::ChipOptions;
using quorben::test::TempDir;
using quorben::test::VirtualChip;
using Clock = std::chrono::steady_clock;

struct Options {
    std::size_t size = 4u * 1024 * 1024;
    int ports = 20;
    std::uint32_t baud = 921600;
    std::size_t memory_size = 16u * 1024 * 1024;
    int line_chips = 3;                        // chips per port in each line run
    std::size_t speed_size = 2u * 1024 * 1024; // machine code of the time-to-PASS runs
    int repeats = 3;                           // of each time-to-PASS run (the median is printed)
    std::string only;                          // one section, or all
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

template <class... A>
std::string fmt_text(const char* format, A... args) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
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

// The last lines of a tool's output, for the message of a failed run.
std::string tail_of(const fs::path& log, std::size_t lines = 15) {
    std::ifstream in(log);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "\n  " + all[i];
    return out;
}

// A failed download ends the benchmark before anything of it is printed.
Run checked(Run r, const std::string& what, const fs::path& log) {
    if (r.status != 0)
        throw std::runtime_error(fmt_text("%s failed (status %d); its output ends:", what.c_str(), r.status) +
                                 tail_of(log));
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
    // No compressed stream kept from an earlier run: the run compresses, as a
    // line's first run does (its peak memory and CPU include the compression).
    bool fresh_store = true;
    std::vector<std::string> extra_args;
};

// The JEDEC id of a flash that holds `bytes` (at least 4 MB): the chip's
// flash id tells the tool its size, so a 16 MB image needs a 16 MB id.
std::string flash_id_for(std::size_t bytes) {
    int capacity = 22; // 4 MB = 2^22
    while ((std::size_t{1} << capacity) < bytes) ++capacity;
    return fmt_text("0x%02X40EF", capacity);
}

Run download(const TempDir& dir, int ports, const Options& o, const std::string& tag, const Chips& how = {}) {
    std::vector<std::unique_ptr<VirtualChip>> chips;
    std::vector<std::string> args{"download",   "--workdir", (dir.path() / "work").string(), "--chip",
                                  "ZAN7100",    "--baud",    std::to_string(o.baud),         "--image",
                                  "app.bin@0x0"};
    args.insert(args.end(), how.extra_args.begin(), how.extra_args.end());
    for (int n = 0; n < ports; ++n) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:5A:4E:00:%02X:%02X", ports, n);
        chips.push_back(std::make_unique<VirtualChip>(
            "ZAN7100", ChipOptions{.pace = how.pace,
                                   .state = dir.path() / (tag + std::to_string(n)),
                                   .mac = mac,
                                   .extra = {"--flash-id", flash_id_for(how.flash_bytes)}}));
        args.push_back("--port");
        args.push_back(chips.back()->port());
    }
    if (how.fresh_store) fs::remove_all(dir.path() / "work/dl_temp/deflate");
    const fs::path log = dir.path() / (tag + ".log");
    const Run r = run_tool(args, log);
    for (auto& c : chips) c->stop();
    if (!how.keep_state)
        for (int n = 0; n < ports; ++n) fs::remove_all(dir.path() / (tag + std::to_string(n)));
    return checked(r, "download " + tag, log);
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
}

// A second download of the same image into the same chip with
// --skip-unchanged, against the first (full) one.
void skip_unchanged(const TempDir& dir, const Options& o) {
    Chips how;
    how.keep_state = true;
    std::printf("== skip unchanged: image %zu bytes, baud %u, one port\n", o.size, o.baud);
    const Run full = download(dir, 1, o, "skip", how);
    how.extra_args = {"--skip-unchanged"};
    how.fresh_store = false; // a re-flash follows a full write in the same working folder
    const Run again = download(dir, 1, o, "skip", how);
    std::printf("full write %.2f s (status %d), unchanged re-flash %.2f s (status %d)\n", full.seconds, full.status,
                again.seconds, again.status);
    std::printf("unchanged re-flash / full write     %.3f   (goal < 0.10)\n\n", again.seconds / full.seconds);
    fs::remove_all(dir.path() / "skip0");
}

// ---- time to PASS -------------------------------------------------------------

constexpr std::uint32_t kFastestBaud = 1500000; // the fastest rate the tool offers
constexpr std::uint32_t kBlock = 16384;         // the stub's write block
// The virtual chip's default flash timings (docs/vchip.md, "Timings").
constexpr double kSectorEraseS = 0.008;
constexpr double kBlockEraseS = 0.025;
constexpr double kProgramSPerByte = 0.25e-6;
constexpr double kMd5SPerByte = 0.025e-6;
constexpr std::uint32_t kRomBaud = 115200;
constexpr std::uint32_t kZan7100Magic = 0x5A710100;

// Bytes the host puts on the wire for a compressed write: per block the
// request and block headers and two frame ends, and the SLIP escapes.
std::size_t wire_bytes(const std::vector<std::uint8_t>& z) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < z.size(); at += kBlock) {
        const std::size_t len = std::min<std::size_t>(kBlock, z.size() - at);
        n += 2 + zantool::protocol::kHeaderSize + 16 + len;
        for (std::size_t i = at; i < at + len; ++i) n += (z[i] == 0xC0 || z[i] == 0xDB) ? 1 : 0;
    }
    return n;
}

std::vector<std::uint8_t> zlib9(const std::vector<std::uint8_t>& data) {
    uLongf out_len = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(out_len);
    if (compress2(out.data(), &out_len, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
        throw std::runtime_error("deflate failed");
    out.resize(out_len);
    return out;
}

// The stub's erase as the write reaches a region: 64 KiB block erases where
// a whole aligned block is still to go, else sectors.
double erase_s(std::uint32_t offset, std::size_t raw) {
    double s = 0;
    std::uint64_t at = offset & ~0xFFFu;
    const std::uint64_t end = (offset + raw + 0xFFF) & ~std::uint64_t{0xFFF};
    while (at < end) {
        if (at % 0x10000 == 0 && at + 0x10000 <= end) {
            s += kBlockEraseS;
            at += 0x10000;
        } else {
            s += kSectorEraseS;
            at += 0x1000;
        }
    }
    return s;
}

// Real machine code: the first bytes of a shared library this program runs
// (the C++ runtime library every build links).
std::vector<std::uint8_t> machine_code(std::size_t size) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos || line.find("libstdc++.so") == std::string::npos) continue;
        const fs::path lib = line.substr(slash);
        std::vector<std::uint8_t> code = quorben::test::read_file(lib);
        if (code.size() < size) throw std::runtime_error(lib.string() + " is smaller than the machine code asked for");
        code.resize(size);
        std::printf("machine code: the first %zu bytes of %s\n", size, lib.string().c_str());
        return code;
    }
    throw std::runtime_error("no C++ runtime library mapped: cannot take machine code from it");
}

std::unique_ptr<VirtualChip> start_chip(const fs::path& state, const std::string& mac) {
    return std::make_unique<VirtualChip>(
        "ZAN7100",
        ChipOptions{.pace = true, .state = state, .mac = mac, .extra = {"--flash-id", flash_id_for(4u * 1024 * 1024)}});
}

std::vector<std::string> download_args(const fs::path& workdir, std::uint32_t baud,
                                       const std::vector<std::string>& images, const std::vector<std::string>& ports) {
    std::vector<std::string> args{"download", "--workdir", workdir.string(),    "--chip",
                                  "ZAN7100",  "--baud",    std::to_string(baud)};
    for (const auto& i : images) {
        args.push_back("--image");
        args.push_back(i);
    }
    for (const auto& p : ports) {
        args.push_back("--port");
        args.push_back(p);
    }
    return args;
}

// One chip, one tool run; a fresh chip every time.
Run one_download(const fs::path& dir, const fs::path& workdir, std::uint32_t baud, const std::string& image,
                 const std::string& tag, const std::string& mac = "02:5A:4E:00:01:01") {
    const auto chip = start_chip(dir / (tag + "-chip"), mac);
    const fs::path log = dir / (tag + ".log");
    const Run r = run_tool(download_args(workdir, baud, {image}, {chip->port()}), log);
    chip->stop();
    fs::remove_all(dir / (tag + "-chip"));
    return checked(r, "download " + tag, log);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The last "N compressed in X s CPU" the tool logged for the chip of `mac`.
std::optional<double> logged_compression_cpu(const fs::path& workdir, const std::string& mac) {
    std::string digits;
    for (char c : mac)
        if (c != ':') digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::optional<double> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(workdir / "logs", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.find(digits) == std::string::npos) continue;
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(" compressed in ");
            if (line.find("Compressed streams of this process") == std::string::npos || at == std::string::npos)
                continue;
            found = std::stod(line.substr(at + 15));
        }
    }
    return found;
}

// Marginal time of 2 MB of machine code over 64 KB at the fastest rate, the
// whole 64 KB download, and the compression of a line's second chip.
void speed(const Options& o) {
    TempDir dir;
    const std::size_t big = o.speed_size;
    const std::size_t small = 64 * 1024;
    const auto code = machine_code(big);
    const std::vector<std::uint8_t> head(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(small));
    quorben::test::write_file(dir.path() / "code-big.bin", code);
    quorben::test::write_file(dir.path() / "code-small.bin", head);
    const std::string big_image = (dir.path() / "code-big.bin").string() + "@0x10000";
    const std::string small_image = (dir.path() / "code-small.bin").string() + "@0x10000";
    const double cpu0 = thread_cpu_s();
    const auto z_big = quorben::engine::deflate_best(code);
    const double compress_cpu = thread_cpu_s() - cpu0;
    const auto z_small = quorben::engine::deflate_best(head);
    const double baud = kFastestBaud;
    const double own_wire = static_cast<double>(wire_bytes(z_big) - wire_bytes(z_small)) * 10.0 / baud;
    const double zlib_wire = static_cast<double>(wire_bytes(zlib9(code)) - wire_bytes(zlib9(head))) * 10.0 / baud;
    std::printf("== time to PASS at %u baud: %zu bytes of machine code -> %zu, 64 KiB -> %zu; "
                "compression %.2f s CPU here\n",
                kFastestBaud, big, z_big.size(), z_small.size(), compress_cpu);
    std::printf("marginal wire time: own stream %.3f s, zlib-9's stream %.3f s\n", own_wire, zlib_wire);

    // Fresh: no stored stream, the run compresses while it reaches the chip.
    // Stored: a stream kept from an earlier run (every chip after a line's first).
    const fs::path fresh_dir = dir.path() / "fresh";
    const fs::path stored_dir = dir.path() / "stored";
    one_download(dir.path(), stored_dir, kFastestBaud, big_image, "prime-big");
    one_download(dir.path(), stored_dir, kFastestBaud, small_image, "prime-small");
    std::map<std::string, std::vector<double>> t;
    for (int rep = 0; rep < o.repeats; ++rep) {
        for (const auto& [image, name] : {std::pair{small_image, "small"}, std::pair{big_image, "big"}}) {
            fs::remove_all(fresh_dir / "dl_temp");
            t[std::string("fresh-") + name].push_back(
                one_download(dir.path(), fresh_dir, kFastestBaud, image, std::string("fresh-") + name).seconds);
            t[std::string("stored-") + name].push_back(
                one_download(dir.path(), stored_dir, kFastestBaud, image, std::string("stored-") + name).seconds);
        }
    }
    for (const char* kind : {"fresh", "stored"}) {
        const double s_small = median(t[std::string(kind) + "-small"]);
        const double s_big = median(t[std::string(kind) + "-big"]);
        const double marginal = s_big - s_small;
        std::printf("%-6s stream: 64 KiB %.3f s, %zu KiB %.3f s, marginal %.3f s (median of %d)\n", kind, s_small,
                    big / 1024, s_big, marginal, o.repeats);
        std::printf("%-6s marginal / own wire time              %.3f   (goal <= 1.03)\n", kind, marginal / own_wire);
        std::printf("%-6s marginal / zlib-9 stream's wire time  %.3f   (goal <= 0.97)\n", kind, marginal / zlib_wire);
        std::printf("%-6s whole 64 KiB download, start to exit  %.3f s (goal <= 0.8 s)\n", kind, s_small);
    }

    // A line of one quorben-cli per chip: the first chip compresses, the
    // second finds the stream stored.
    const fs::path line_dir = dir.path() / "line";
    one_download(dir.path(), line_dir, kFastestBaud, big_image, "first-chip", "02:5A:4E:00:02:01");
    one_download(dir.path(), line_dir, kFastestBaud, big_image, "second-chip", "02:5A:4E:00:02:02");
    const auto first = logged_compression_cpu(line_dir, "02:5A:4E:00:02:01");
    const auto second = logged_compression_cpu(line_dir, "02:5A:4E:00:02:02");
    if (!first || !second) throw std::runtime_error("the tool's job log has no compression line");
    std::printf("one CLI per chip: first chip's compression %.3f s CPU\n", *first);
    std::printf("one CLI per chip: second chip's compression CPU s  %.3f   (goal 0)\n\n", *second);
}

// ---- chips per hour -------------------------------------------------------------

struct FactoryImage {
    const char* file;
    std::uint32_t offset;
    std::vector<std::uint8_t> bytes;
};

std::vector<FactoryImage> factory_set() {
    std::vector<FactoryImage> set;
    set.push_back({"boot.bin", 0x1000, firmware(16 * 1024)});
    std::vector<std::uint8_t> table(3 * 1024, 0xFF);
    const char* names[] = {"nvs", "phy_init", "factory", "storage"};
    for (std::size_t row = 0; row < 4; ++row) { // 32-byte rows of a small partition table
        std::uint8_t* r = table.data() + row * 32;
        r[0] = 0xAA;
        r[1] = 0x50;
        r[2] = static_cast<std::uint8_t>(row);
        for (std::size_t k = 0; names[row][k] && k < 16; ++k) r[12 + k] = static_cast<std::uint8_t>(names[row][k]);
    }
    set.push_back({"parts.bin", 0x8000, table});
    set.push_back({"app.bin", 0x10000, firmware(1024 * 1024)});
    return set;
}

struct Limit {
    double per_chip_s = 0;
    double wire_s = 0;
    double flash_s = 0;
    double md5_s = 0;
    double stub_s = 0;
};

// The time one chip needs on the wire and in its flash alone: each image's
// stream at the baud or its erase and programming, whichever is longer (they
// overlap), the MD5 read-back, and the stub upload at the ROM's rate.
Limit line_limit(const std::vector<FactoryImage>& set, std::uint32_t baud) {
    Limit l;
    for (const auto& img : set) {
        const double wire = static_cast<double>(wire_bytes(quorben::engine::deflate_best(img.bytes))) * 10.0 / baud;
        const double flash =
            erase_s(img.offset, img.bytes.size()) + static_cast<double>(img.bytes.size()) * kProgramSPerByte;
        l.wire_s += wire;
        l.flash_s += flash;
        l.md5_s += static_cast<double>(img.bytes.size()) * kMd5SPerByte;
        l.per_chip_s += std::max(wire, flash);
    }
    l.stub_s = static_cast<double>(zantool::stub_image::build(kZan7100Magic).size()) * 10.0 / kRomBaud;
    l.per_chip_s += l.md5_s + l.stub_s;
    return l;
}

pid_t spawn_tool(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> all{QUORBEN_CLI_EXE};
    all.insert(all.end(), args.begin(), args.end());
    quorben::test::SpawnActions fa;
    fa.open(1, log, O_WRONLY | O_CREAT | O_APPEND, 0644).dup2(1, 2);
    const pid_t pid = quorben::test::spawn_process(std::move(all), fa);
    if (pid < 0) throw std::runtime_error("cannot start quorben-cli");
    return pid;
}

// Twenty paced ports writing the factory set, `chips` chips each: either one
// tool process for the whole line (a run per round of twenty chips) or one
// process per chip, each port starting its next chip as soon as its last is
// done. Chips per hour against the wire-and-flash limit.
void line(const Options& o) {
    const auto set = factory_set();
    const int ports = o.ports;
    std::printf("== chips per hour: %d paced ports, %d chips each; boot loader 16 KiB @0x1000, partition table "
                "3 KiB @0x8000, application 1 MiB @0x10000\n",
                ports, o.line_chips);
    for (const std::uint32_t baud : {921600u, kFastestBaud}) {
        const Limit limit = line_limit(set, baud);
        const double limit_per_hour = ports * 3600.0 / limit.per_chip_s;
        std::printf("limit at %u: %.3f s a chip (streams %.3f s on the wire, flash %.3f s, MD5 %.3f s, stub upload "
                    "%.3f s) -> %.0f chips/h\n",
                    baud, limit.per_chip_s, limit.wire_s, limit.flash_s, limit.md5_s, limit.stub_s, limit_per_hour);
        for (const bool per_chip : {false, true}) {
            TempDir dir;
            const fs::path work = dir.path() / "work";
            std::vector<std::string> images;
            for (const auto& img : set) {
                quorben::test::write_file(work / img.file, img.bytes);
                images.push_back((work / img.file).string() + "@" + fmt_text("0x%x", img.offset));
            }
            std::vector<std::unique_ptr<VirtualChip>> chips;
            std::vector<std::string> names;
            for (int n = 0; n < ports; ++n) {
                chips.push_back(start_chip(dir.path() / ("chip" + std::to_string(n)),
                                           fmt_text("02:5A:4E:01:%02X:%02X", per_chip ? 1 : 0, n)));
                names.push_back(chips.back()->port());
            }
            const fs::path log = dir.path() / "tool.log";
            const double cpu_before = children_cpu();
            const auto start = Clock::now();
            int done = 0;
            if (!per_chip) {
                for (int round = 0; round < o.line_chips; ++round) {
                    checked(run_tool(download_args(work, baud, images, names), log), "line round", log);
                    done += ports;
                }
            } else {
                std::map<pid_t, int> running; // pid -> port
                std::vector<int> left(static_cast<std::size_t>(ports), o.line_chips);
                auto next = [&](int port) {
                    --left[static_cast<std::size_t>(port)];
                    running[spawn_tool(download_args(work, baud, images, {names[static_cast<std::size_t>(port)]}),
                                       dir.path() / ("tool" + std::to_string(port) + ".log"))] = port;
                };
                for (int p = 0; p < ports; ++p) next(p);
                while (!running.empty()) {
                    int status = 0;
                    const pid_t pid = ::waitpid(-1, &status, 0);
                    if (pid < 0) throw std::runtime_error("waitpid failed");
                    const auto it = running.find(pid);
                    if (it == running.end()) continue;
                    const int port = it->second;
                    running.erase(it);
                    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                    if (rc != 0) {
                        for (const auto& [other, p] : running) ::kill(other, SIGTERM);
                        for (std::size_t k = running.size(); k > 0; --k) ::waitpid(-1, nullptr, 0);
                        checked(Run{0, 0, 0, rc}, "one-CLI-per-chip line, port " + std::to_string(port + 1),
                                dir.path() / ("tool" + std::to_string(port) + ".log"));
                    }
                    ++done;
                    if (left[static_cast<std::size_t>(port)] > 0) next(port);
                }
            }
            const double seconds = seconds_since(start);
            const double tool_cpu = children_cpu() - cpu_before;
            for (auto& c : chips) c->stop();
            const double per_hour = done * 3600.0 / seconds;
            const char* how = per_chip ? "one CLI per chip " : "one CLI for line ";
            std::printf("%u, %s: %d chips in %.1f s, %.0f chips/h (limit %.0f), tools' CPU %.1f s\n", baud, how, done,
                        seconds, per_hour, limit_per_hour, tool_cpu);
            std::printf("%u, %s: chips/h / wire-and-flash limit  %.3f   (goal >= 0.95)\n", baud, how,
                        per_hour / limit_per_hour);
            std::fflush(stdout);
        }
    }
    std::printf("\n");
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
        else if (a == "--line-chips")
            o.line_chips = std::stoi(next());
        else if (a == "--speed-size")
            o.speed_size = std::stoul(next());
        else if (a == "--repeats")
            o.repeats = std::stoi(next());
        else if (a == "--only")
            o.only = next();
        else
            throw std::invalid_argument("usage: bench_engine [--size BYTES] [--ports N] [--baud B] "
                                        "[--memory-size BYTES] [--line-chips N] [--speed-size BYTES] [--repeats N] "
                                        "[--only compress|throughput|memory|skip|speed|line]");
    }
    if (o.size < 4096 || o.memory_size < 4096 || o.ports < 1 || o.ports > 20 || o.baud == 0)
        throw std::invalid_argument("--size and --memory-size >= 4096, --ports 1..20, --baud > 0");
    if (o.line_chips < 1 || o.repeats < 1 || o.speed_size < 128 * 1024)
        throw std::invalid_argument("--line-chips and --repeats >= 1, --speed-size >= 131072");
    if (!o.only.empty() && o.only != "compress" && o.only != "throughput" && o.only != "memory" && o.only != "skip" &&
        o.only != "speed" && o.only != "line")
        throw std::invalid_argument("--only compress|throughput|memory|skip|speed|line");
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
        if (wanted("speed")) speed(o);
        if (wanted("line")) line(o);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_engine: %s\n", e.what());
        return 2;
    }
}
