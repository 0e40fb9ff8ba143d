// A line record as a station would send it, for the store's and the watch's tests.
#pragma once

#include "records/line_record.h"

#include <string>

namespace quorben::test {

inline records::LineRecord sample_record(const std::string& mac, bool passed, const std::string& station = "bench-a") {
    records::LineRecord r;
    r.id = records::new_record_id();
    r.mac = mac;
    r.chip = "ZAN7100";
    r.station = station;
    r.port = "/dev/pts/7";
    r.port_number = 3;
    r.tool_version = "V1.2.3";
    r.time = records::utc_now_text();
    r.images = {{"app.bin", 0x10000, "00112233445566778899aabbccddeeff"}};
    r.crc32 = "0A1B2C3D";
    r.state = passed ? "ZAN_DL_FINISH" : "ZAN_DL_DOWNLOAD_ERROR";
    r.passed = passed;
    r.message = passed ? "" : "8-download data fail";
    return r;
}

} // namespace quorben::test
