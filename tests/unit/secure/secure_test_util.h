// Shared helpers of the secure-image tests: patterns, hex text, and running
// the openssl command-line tool as an independent checker.
#pragma once

#include "temp_dir.h"
#include "test_bytes.h"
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

using quorben::test::hex;
using quorben::test::random_bytes;
using quorben::test::read_file;
using quorben::test::TempDir;
using quorben::test::write_file;

// Runs a shell command whose every argument the test itself built; returns
// its standard output. Fails the test when the command fails.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << cmd;
    return out;
}

inline std::string openssl() { return QUORBEN_OPENSSL_CLI; }

inline std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

} // namespace sectest
