// Each test runs in a fresh working directory, as the tool does below its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorben::workspace::test {

class InWorkDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = std::filesystem::current_path();
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorben-ws-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes)
    {
        if (p.has_parent_path())
            std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<std::uint8_t> read_file(const std::filesystem::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // An image with a header (magic, 2 bytes, size/frequency byte) and a body of `size` bytes.
    static std::vector<std::uint8_t> image(std::uint8_t b2, std::uint8_t b3, std::size_t size, std::uint8_t fill = 0x5A)
    {
        std::vector<std::uint8_t> v(size, fill);
        if (size >= 4) {
            v[0] = 0xE9;
            v[1] = 0x03;
            v[2] = b2;
            v[3] = b3;
        }
        return v;
    }

    std::filesystem::path dir_;

private:
    std::filesystem::path previous_;
};

} // namespace quorben::workspace::test
