// Each test runs in a fresh working directory, as the tool does below its own.
#pragma once

#include "temp_dir.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quorben::workspace::test {

class InWorkDir : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    // An image with a header (magic, 2 bytes, size/frequency byte) and a body of `size` bytes.
    static std::vector<std::uint8_t> image(std::uint8_t b2, std::uint8_t b3, std::size_t size,
                                           std::uint8_t fill = 0x5A) {
        std::vector<std::uint8_t> v(size, fill);
        if (size >= 4) {
            v[0] = 0xE9;
            v[1] = 0x03;
            v[2] = b2;
            v[3] = b3;
        }
        return v;
    }

    quorben::test::TempDir dir_;

private:
    std::filesystem::path previous_;
};

} // namespace quorben::workspace::test
