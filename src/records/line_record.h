// One job's line record: what the line database and the station's journal
// keep of a download job. It never holds a key: the provisioning summary
// names keys by purpose and digest only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorben::records {

struct RecordImage {
    std::string name;         // the operator's file name, without its folder
    std::uint32_t offset = 0; // flash address
    std::string md5;          // 32 lower-case hex digits; empty when the file could not be read
    bool operator==(const RecordImage&) const = default;
};

struct LineRecord {
    std::string id;           // a random UUID, made once per job: a replayed record is known by it
    std::string mac;          // the station MAC as the CSV record holds it; empty when none was read
    std::string chip;         // "ZAN7100", ...
    std::string station;      // the station's name in the line
    std::string port;         // device, pseudo-terminal or rfc2217://host:port
    int port_number = 0;      // 1 to 20
    std::string tool_version; // "V3.9.10"
    std::string time;         // when the job ended, UTC, "2026-12-19T21:30:00Z"
    std::vector<RecordImage> images;
    std::string crc32; // the combined CRC-32 of the images, 8 upper-case hex digits; empty when unknown
    std::string state; // the final state's name, "ZAN_DL_FINISH", ...
    bool passed = false;
    std::string message;   // the numbered message of a failure, empty for a pass
    std::string provision; // what a secured download burnt: purposes and digests, never key bytes
    bool operator==(const LineRecord&) const = default;
};

// A fresh random UUID (version 4), lower-case with dashes.
std::string new_record_id();
// Now, UTC, as LineRecord::time holds it.
std::string utc_now_text();

// The record as one line of JSON, without its line end.
std::string to_json_line(const LineRecord& record);
// nullopt when the text is not a whole record (a torn or damaged line).
std::optional<LineRecord> from_json_line(std::string_view line);

} // namespace quorben::records
