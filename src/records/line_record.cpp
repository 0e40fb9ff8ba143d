/*
 * Makes the id and the time text of a line record, and turns records into JSON text and back.
 * to_json_line() and from_json_line() must agree on every key and type, since the journal reads
 * with one what it wrote with the other. The reader requires each field, so a text that lacks one
 * gives no record rather than a partial one.
 */
#include "records/line_record.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <ctime>
#include <random>

namespace quorben::records {

// Four 32-bit draws fill the 16 bytes, low byte first; six bits are then fixed, which leaves 122
// random ones.
std::string new_record_id() {
    std::random_device rd;
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const std::uint32_t v = rd();
        for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // A byte of 0xFF becomes 0x4F here, and 0xBF in b[8] below.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the digit groups 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

std::string utc_now_text() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The dump escapes line ends inside strings, so a message of several lines still makes one journal
// line.
std::string to_json_line(const LineRecord& r) {
    nlohmann::json images = nlohmann::json::array();
    for (const RecordImage& i : r.images) images.push_back({{"name", i.name}, {"offset", i.offset}, {"md5", i.md5}});
    const nlohmann::json j{{"id", r.id},
                           {"mac", r.mac},
                           {"chip", r.chip},
                           {"station", r.station},
                           {"port", r.port},
                           {"port_number", r.port_number},
                           {"tool_version", r.tool_version},
                           {"time", r.time},
                           {"images", images},
                           {"crc32", r.crc32},
                           {"state", r.state},
                           {"passed", r.passed},
                           {"message", r.message},
                           {"provision", r.provision}};
    // Invalid UTF-8 in a name becomes U+FFFD rather than losing the record.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Unknown keys are ignored, but a newly required key would turn lines already waiting in a journal
// into damaged ones; read a new field with a default.
std::optional<LineRecord> from_json_line(std::string_view line) {
    // Exceptions are off for the parse, so bad syntax gives a discarded value. The catch below
    // serves at() and get(), which throw on a missing key or a wrong type.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        LineRecord r;
        r.id = j.at("id").get<std::string>();
        if (r.id.empty()) return std::nullopt;
        r.mac = j.at("mac").get<std::string>();
        r.chip = j.at("chip").get<std::string>();
        r.station = j.at("station").get<std::string>();
        r.port = j.at("port").get<std::string>();
        r.port_number = j.at("port_number").get<int>();
        r.tool_version = j.at("tool_version").get<std::string>();
        r.time = j.at("time").get<std::string>();
        for (const auto& i : j.at("images"))
            r.images.push_back(
                {i.at("name").get<std::string>(), i.at("offset").get<std::uint32_t>(), i.at("md5").get<std::string>()});
        r.crc32 = j.at("crc32").get<std::string>();
        r.state = j.at("state").get<std::string>();
        r.passed = j.at("passed").get<bool>();
        r.message = j.at("message").get<std::string>();
        r.provision = j.at("provision").get<std::string>();
        return r;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

} // namespace quorben::records
