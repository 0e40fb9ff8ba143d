#include "workspace/job_log.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace quorben::workspace {

namespace fs = std::filesystem;

namespace {
std::mutex& job_log_mutex() {
    static std::mutex m;
    return m;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
} // namespace

bool is_job_log_mac(std::string_view mac) {
    if (mac.size() != 12) return false;
    if (mac == "************") return true;
    for (const char c : mac)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool append_job_log(const fs::path& logs_dir, std::string_view mac, std::string_view text) {
    if (!is_job_log_mac(mac)) return false;
    std::error_code ec;
    fs::create_directories(logs_dir, ec);
    if (!fs::is_directory(logs_dir, ec)) return false;
    const fs::path file = logs_dir / (std::string(mac) + ".txt");

    const std::lock_guard<std::mutex> guard(job_log_mutex());
    Fd f;
    f.fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (f.fd < 0) return false;
    while (::flock(f.fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    // One write for the whole text: O_APPEND places it at the end as a unit.
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(f.fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace quorben::workspace
