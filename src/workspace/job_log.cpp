/*
 * Appends a job's text to a file named after its MAC, reporting every handled failure as false.
 */
#include "workspace/job_log.h"

#include "config/file_io.h"

#include <cctype>
#include <string>
#include <system_error>

namespace quorben::workspace {

namespace fs = std::filesystem;

bool is_job_log_mac(std::string_view mac) {
    if (mac.size() != 12) return false;
    if (mac == "************") return true;
    // The cast is needed because isxdigit is undefined for negative char values.
    for (const char c : mac)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool append_job_log(const fs::path& logs_dir, std::string_view mac, std::string_view text) {
    if (!is_job_log_mac(mac)) return false;
    std::error_code ec;
    fs::create_directories(logs_dir, ec);
    // This test decides, not the error code of the creation, so a folder that already exists is
    // accepted.
    if (!fs::is_directory(logs_dir, ec)) return false;
    try {
        config::append_lines_locked(logs_dir / (std::string(mac) + ".txt"), text);
        return true;
    } catch (const config::FileError&) {
        return false;
    }
}

} // namespace quorben::workspace
