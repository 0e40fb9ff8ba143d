// Secured downloads through quorben-cli against virtual chips
// (tests/support/virtual_chip.h): a working folder with its settings and
// "./secure", chips of any model with their firmware text and MAC, and what a
// secured chip holds afterwards (its keys in efuse.json).
#pragma once

#include "../cli/cli_run.h"
#include "link/secure/ossl.h"
#include "temp_dir.h"
#include "test_bytes.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace sdtest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;
using quorben::test::CliResult;
using quorben::test::hex;
using quorben::test::read_file;
using quorben::test::read_text;
using quorben::test::upper;
using quorben::test::write_file;
using quorben::test::write_text;

// What the firmware of every chip prints once it runs; the boot-log check looks for it.
inline constexpr std::string_view kFirmwareText = "kettle_main: brewing 4.2";
inline constexpr std::uint32_t kAppOffset = 0x10000;
inline constexpr std::size_t kFlashBytes = 0x400000;

inline std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Where each model's ROM looks for the second-stage boot loader.
inline std::uint32_t boot_offset(const std::string& model) {
    if (model == "ZAN50" || model == "ZAN50M1") return 0x1000;
    if (model == "ZAN50R4" || model == "ZAN50V1") return 0x2000;
    return 0;
}

inline std::string sha256_hex(const Bytes& b) { return quorben::test::hex(zansecure::ossl::sha256({b})); }

// A key file 0600 in a folder 0700.
inline void expect_private(const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0) << p.parent_path();
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p.parent_path();
}

// Image bytes with some structure; a boot loader starts with the image magic
// so that the ROM of a secured chip accepts it.
inline Bytes image_bytes(std::size_t n, unsigned seed, bool boot_loader) {
    Bytes b = quorben::test::random_bytes(n, seed);
    for (std::size_t i = 0; i < n; i += 3) b[i] = static_cast<std::uint8_t>(i / 256);
    if (boot_loader) {
        b[0] = 0xE9;
        b[1] = 0x03;
        b[2] = 0x02;
        b[3] = 0x20;
    }
    return b;
}

using VChip = quorben::test::VirtualChip;

// `len` key bytes of a block from byte `first` on, in key-file order (the
// fuses hold a key reversed).
inline Bytes key_in_block(const VChip& c, const std::string& block, std::size_t first, std::size_t len) {
    const Json j = c.efuses();
    if (!j["blocks"].contains(block)) return {};
    std::istringstream in(j["blocks"][block].get<std::string>());
    Bytes all;
    for (std::string b; in >> b;) all.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
    if (all.size() < first + len) return {};
    Bytes key(all.begin() + static_cast<long>(first), all.begin() + static_cast<long>(first + len));
    std::ranges::reverse(key);
    return key;
}

class SecureDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // As an operator's mkdir leaves it: a secured download tightens it.
        fs::create_directories(work() / "secure");
        fs::permissions(work() / "secure", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
    }

    fs::path work() const { return tmp_.path() / "work"; }

    // On RFC 2217, whose reset lines the boot-log check and the download-mode
    // probe need; `pty` for chips that need neither. Its state folder is
    // <tmp>/<name>, so a test can put a flash.bin there first.
    std::unique_ptr<VChip> chip(const std::string& model, const std::string& name, std::vector<std::string> extra = {},
                                bool pty = false) {
        using quorben::test::Wire;
        return std::make_unique<VChip>(model,
                                       quorben::test::ChipOptions{.wire = pty ? Wire::Pty : Wire::Rfc2217,
                                                                  .state = tmp_.path() / name,
                                                                  .mac = mac_arg(++chips_),
                                                                  .boot_log = std::string(kFirmwareText) + "\r\n",
                                                                  .extra = std::move(extra)});
    }

    static std::string mac_arg(int n) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "02:6B:74:%02X:00:%02X", (n >> 8) & 0xFF, n & 0xFF);
        return buf;
    }

    // The key files a secured download makes for a chip, named by its MAC.
    fs::path flash_key_file(const VChip& c) const {
        return work() / "secure" / ("flash_encrypt_key_" + c.mac_digits() + ".bin");
    }
    fs::path boot_key_file(const VChip& c, std::string_view ext = ".bin") const {
        return work() / "secure" / ("secure_boot_key_" + c.mac_digits() + std::string(ext));
    }

    // A settings file of a model, e.g. conf("ZAN50R2", "security.conf", "[FLASH ENCRYPTION]\n...").
    void conf(const std::string& model, const std::string& file, const std::string& text) {
        write_text(work() / "configure" / lower(model) / file, text);
    }
    // The panel file of a one-port run: the boot-log check on.
    void boot_log_check(const std::string& model) {
        conf(model, "spi_download.conf",
             "[LOG_CHECK]\nlog_check_enable = True\nlog_check_delaytime = 0\nlog_check_timeout = 2\n"
             "log_check_str = " +
                 std::string(kFirmwareText) + "\n");
    }

    // Writes an image below the working folder; returns its "--image" argument.
    std::string image(const std::string& name, const Bytes& bytes, std::uint32_t offset) {
        write_file(work() / name, bytes);
        char at[16];
        std::snprintf(at, sizeof at, "@0x%X", offset);
        return name + at;
    }

    CliResult cli(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(120)) {
        args.insert(args.begin() + 1, {"--workdir", work().string(), "--json"});
        return quorben::test::run_cli(args, tmp_.path(), limit);
    }
    CliResult download(const VChip& c, const std::vector<std::string>& images) {
        std::vector<std::string> args{"download", "--chip", c.model(), "--port", c.port()};
        for (const auto& i : images) args.insert(args.end(), {"--image", i});
        return cli(args);
    }

    static std::vector<Json> summaries(const CliResult& r) {
        std::vector<Json> out;
        for (const std::string& line : r.out_lines())
            if (Json::accept(line)) {
                Json j = Json::parse(line);
                if (j.value("event", "") == "summary") out.push_back(std::move(j));
            }
        return out;
    }
    static Json summary(const CliResult& r) {
        const auto s = summaries(r);
        EXPECT_EQ(s.size(), 1u) << r.out << r.err;
        return s.empty() ? Json::object() : s[0];
    }

    // Everything the operator or a later reader sees: the job logs, the standard streams.
    std::string visible_text(const CliResult& r) const {
        std::string all = r.out + r.err;
        if (fs::exists(work() / "logs"))
            for (const auto& e : fs::recursive_directory_iterator(work() / "logs"))
                if (e.is_regular_file()) all += read_text(e.path());
        return all;
    }
    // No key byte sequence of `key_files` shows anywhere, in either case of hex.
    void expect_no_key_text(const CliResult& r, const std::vector<fs::path>& key_files) const {
        for (const fs::path& f : key_files)
            if (fs::is_regular_file(f)) expect_no_key_bytes(r, read_file(f), f.filename().string());
    }
    // The same for a key known by its bytes (a chip's key, whose file is gone once it passed).
    void expect_no_key_bytes(const CliResult& r, const Bytes& key, const std::string& what) const {
        if (key.size() < 8) return;
        const std::string seen = upper(visible_text(r));
        // Any 8 bytes of the key: a partial or a reversed print counts too.
        Bytes rev(key.rbegin(), key.rend());
        for (const Bytes* k : std::array<const Bytes*, 2>{&key, &rev})
            for (std::size_t at = 0; at + 8 <= k->size(); at += 8)
                EXPECT_EQ(seen.find(upper(quorben::test::hex(std::span(*k).subspan(at, 8)))), std::string::npos)
                    << "key bytes of " << what << " are shown";
    }
    // A chip that passed leaves no copy of its keys in ./secure: no key file of its MAC, no temporary one.
    void expect_no_key_files_of(const VChip& c) const {
        for (const auto& e : fs::directory_iterator(work() / "secure"))
            EXPECT_EQ(e.path().filename().string().find(c.mac_digits()), std::string::npos)
                << e.path().filename() << " is left in ./secure after its chip passed";
    }

    // Each fuse the summary reports as burnt holds that value in the chip.
    static void expect_report_matches_chip(const Json& provisioned, const VChip& c) {
        if (!provisioned.is_object()) return;
        for (const Json& f : provisioned["fuses_burnt"]) {
            const std::string name = f["name"];
            EXPECT_EQ(c.fuse(name), f["value"].get<std::uint64_t>()) << name << " reported burnt";
        }
    }

    quorben::test::TempDir tmp_;
    int chips_ = 0;
};

} // namespace sdtest
