/*
 * Runs the contents of a list of files and then a list of integers through one zlib CRC-32,
 * printing each item as it goes. Each file has its own try block, so a failure is printed and the
 * loop carries on with the checksum as it stands.
 */
#include "engine/crc.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>

namespace quorben::engine {

namespace {

std::string with_commas(std::uintmax_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 1048576 gets one at i = 1
        // (six left) and i = 4 (three left), giving 1,048,576.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

constexpr std::size_t kChunk = 1'048'576;

} // namespace

std::string calculate_combined_crc32(const std::vector<std::string>& files, const std::vector<std::int64_t>& numbers) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<char> chunk(kChunk);
    for (const auto& path : files) {
        try {
            std::error_code ec;
            auto size = std::filesystem::file_size(path, ec);
            if (ec) throw std::runtime_error(ec.message());
            std::printf("crc check file: %s (%s bytes)\n", path.c_str(), with_commas(size).c_str());
            std::ifstream in(path, std::ios::binary);
            if (!in) throw std::runtime_error("cannot open file");
            while (in) {
                in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                // A short last read ends the loop, but its bytes still count.
                auto got = in.gcount();
                if (got > 0) crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(got));
            }
            if (in.bad()) throw std::runtime_error("read error");
        } catch (const std::exception& e) {
            std::printf("Failed to crc check file %s: %s\n", path.c_str(), e.what());
        }
    }
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        auto value = static_cast<std::uint64_t>(numbers[i]);
        // The hex form is signed like the decimal one: -16 prints as 0x-10.
        const long long v = numbers[i];
        // Negating as unsigned also works for the smallest 64-bit value, whose magnitude does not
        // fit in long long.
        const std::string hex = v < 0 ? fmt::format("-{:X}", 0 - static_cast<unsigned long long>(v))
                                      : fmt::format("{:X}", static_cast<unsigned long long>(v));
        std::printf("crc check integer [%zu]: %lld (0x%s)\n", i + 1, v, hex.c_str());
        unsigned char be[8];
        // Shifts run from 56 down to 0, so 4096 becomes six zero bytes, then 0x10 and 0x00,
        // whatever the host's byte order.
        for (int b = 0; b < 8; ++b) be[b] = static_cast<unsigned char>(value >> (56 - 8 * b));
        crc = crc32(crc, be, 8);
    }
    std::fflush(stdout);
    return fmt::format("{:08X}", static_cast<std::uint32_t>(crc));
}

} // namespace quorben::engine
