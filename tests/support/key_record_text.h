// Reading what a key record holds: the lines of a record file, the
// comma-separated fields of a line, hex fields as bytes, and an encrypted
// field as the stock openssl command-line tool opens it.
#pragma once

#include "test_bytes.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace quorben::test {

// One string a line, without the line ends; no entry for a last line end.
inline std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

inline std::vector<std::string> file_lines(const std::filesystem::path& p) { return text_lines(read_text(p)); }

// The fields of a record line; an empty field stays an empty string.
inline std::vector<std::string> record_fields(const std::string& line) {
    std::vector<std::string> out(1);
    for (const char c : line) {
        if (c == ',')
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

// Hex digits (either case) as bytes; an odd last digit is dropped.
inline std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// An encrypted field (hex of the IV, then of the AES-CBC ciphertext) as
// `openssl enc -d` opens it with `record_key`; `nopad` keeps the padding.
// Its files go to `scratch`. A failed openssl run fails the test.
inline std::vector<std::uint8_t> openssl_decrypt_field(const std::filesystem::path& scratch,
                                                       const std::vector<std::uint8_t>& record_key,
                                                       const std::string& field, bool nopad = false) {
    const std::vector<std::uint8_t> raw = unhex(field);
    if (raw.size() < 16) {
        ADD_FAILURE() << "a field shorter than its IV: " << field;
        return {};
    }
    const std::filesystem::path in = scratch / "field.bin";
    const std::filesystem::path out = scratch / "field.plain";
    write_file(in, std::vector<std::uint8_t>(raw.begin() + 16, raw.end()));
    std::filesystem::remove(out);
    const std::string cmd = "openssl enc -d -aes-" + std::to_string(record_key.size() * 8) + "-cbc" +
                            (nopad ? " -nopad" : "") + " -K " + hex(record_key) + " -iv " +
                            hex(std::span(raw).first(16)) + " -in '" + in.string() + "' -out '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_file(out);
}

} // namespace quorben::test
