// Shared helpers of the secure-image tests: patterns, hex text, and running
// the openssl command-line tool as an independent checker.
#pragma once

#include "temp_dir.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace sectest {

using Bytes = std::vector<std::uint8_t>;

using quorben::test::read_file;
using quorben::test::TempDir;
using quorben::test::write_file;

inline Bytes pattern(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

inline std::string hex(const Bytes& b)
{
    std::string s;
    char buf[3];
    for (auto x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

// Runs a shell command whose every argument the test itself built; returns
// its standard output. Fails the test when the command fails.
inline std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << cmd;
    return out;
}

inline std::string openssl() { return QUORBEN_OPENSSL_CLI; }

inline std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

} // namespace sectest
