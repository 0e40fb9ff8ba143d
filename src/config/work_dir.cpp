/*
 * Chooses the folder the process works in and moves there. current_start_facts gathers the working
 * folder, its write access and the environment, menu_work_dir decides from those facts alone
 * without touching the disk, and enter_work_dir creates and enters the result. Relative paths
 * resolve against the new folder afterwards, so the move belongs before the first use of one.
 */
#include "config/work_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace quorben::config {

namespace {

namespace fs = std::filesystem;

// Compares whole path components without touching the disk: "/", "/usr" and "/usr/share" count,
// "/usrlocal" does not.
bool is_system_folder(const fs::path& cwd) {
    const fs::path norm = cwd.lexically_normal();
    if (norm == norm.root_path()) return true;
    auto it = norm.begin();
    if (it == norm.end() || *it != "/") return false;
    ++it;
    return it != norm.end() && *it == "usr";
}

// "/home/op/" and "/home/op/." are "/home/op".
fs::path plain(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
    return n;
}

#ifndef _WIN32
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
#endif

} // namespace

std::optional<fs::path> menu_work_dir(const StartFacts& facts) {
    const bool move = facts.from_menu || !facts.cwd_writable || is_system_folder(facts.cwd);
    if (!move) return std::nullopt;
    const fs::path docs(facts.xdg_documents_dir);
    // A relative or root documents path is passed over in favour of the home folder.
    if (docs.is_absolute() && docs.lexically_normal() != docs.root_path()) return docs / kMenuWorkFolder;
    const fs::path home(facts.home);
    if (!home.is_absolute() || home.lexically_normal() == home.root_path())
        throw std::runtime_error("no working folder: started from \"" + facts.cwd.string() +
                                 "\" and $HOME is not set to a user's folder");
    return home / kMenuWorkFolder;
}

std::string documents_dir_from_user_dirs(const std::string& user_dirs_text, const std::string& home) {
    std::istringstream in(user_dirs_text);
    std::string line;
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
    while (std::getline(in, line)) {
        // The key must open the line, so a line starting with "#" is skipped; the first match
        // decides.
        if (line.rfind(kKey, 0) != 0) continue;
        const std::size_t end = line.find('"', kKey.size());
        if (end == std::string::npos) return {};
        std::string value = line.substr(kKey.size(), end - kKey.size());
        constexpr std::string_view kHome = "$HOME";
        if (value.rfind(kHome, 0) == 0) {
            if (home.empty()) return {};
            // With home "/home/op", "$HOME/Documents" becomes "/home/op/Documents"; without a home
            // the value cannot be resolved and the result is empty.
            value = home + value.substr(kHome.size());
        }
        // The file names the home folder itself when documents are turned off.
        if (plain(value) == plain(home)) return {};
        return value;
    }
    return {};
}

#ifndef _WIN32
// Windows: work_dir_win.cpp.
StartFacts current_start_facts(bool from_menu) {
    StartFacts f;
    std::error_code ec;
    f.cwd = fs::current_path(ec);
    // A working folder that cannot be determined is recorded as "/" and not writable, so
    // menu_work_dir() asks for a move.
    if (ec) f.cwd = "/";
    f.cwd_writable = !ec && ::access(f.cwd.c_str(), W_OK) == 0;
    f.from_menu = from_menu;
    f.home = env_or_empty("HOME");
    f.xdg_documents_dir = env_or_empty("XDG_DOCUMENTS_DIR");
    // The environment variable wins; the file is consulted only when that is empty.
    if (f.xdg_documents_dir.empty() && !f.home.empty()) {
        std::string config_home = env_or_empty("XDG_CONFIG_HOME");
        if (config_home.empty()) config_home = f.home + "/.config";
        std::ifstream file(fs::path(config_home) / "user-dirs.dirs");
        if (file) {
            std::ostringstream text;
            text << file.rdbuf();
            f.xdg_documents_dir = documents_dir_from_user_dirs(text.str(), f.home);
        }
    }
    return f;
}
#endif

std::optional<fs::path> enter_work_dir(bool from_menu) {
    const std::optional<fs::path> dir = menu_work_dir(current_start_facts(from_menu));
    if (!dir) return std::nullopt;
    std::error_code ec;
    // A folder that already exists is no error, so later starts reuse it.
    fs::create_directories(*dir, ec);
    if (ec) throw std::runtime_error("cannot create the working folder " + dir->string() + ": " + ec.message());
    fs::current_path(*dir, ec);
    if (ec) throw std::runtime_error("cannot enter the working folder " + dir->string() + ": " + ec.message());
    return dir;
}

} // namespace quorben::config
