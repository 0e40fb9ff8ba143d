/*
 * Maps a chip model name to its folder below ./configure and the settings files in it, creating
 * folders as needed. set_chip_folders stores the allowed names, init_path_dict checks the root and
 * builds an entry for each, and tool_path builds a single entry on demand. The name list and the
 * map are shared by the whole process behind one mutex. Stored paths are relative, so the working
 * folder must be settled before the first entry is built.
 */
#include "config/tool_path.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "config/ini_document.h"

namespace quorben::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigRoot = "./configure";
constexpr std::size_t kMaxFolderName = 32;

// A settings folder name is one plain path component: no separators, no
// dots, nothing a shell or a file dialog treats specially.
bool is_folder_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxFolderName) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Lower-cases before the test, so "ZAN50M1" passes as "zan50m1" while "../x" is refused. The
// message quotes at most 64 characters of a bad name.
std::string checked_folder(std::string_view chip) {
    std::string folder = ascii_lower_copy(chip);
    if (!is_folder_name(folder))
        throw std::invalid_argument(
            fmt::format("\"{}\" is not a chip model name (letters and digits only)", chip.substr(0, 64)));
    return folder;
}

// A folder that already exists is no error, so the call can be repeated; the second test refuses a
// path that is there but is no folder.
void create_config_dir(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error(fmt::format("cannot create the settings folder {}: {}", dir, ec.message()));
    if (!fs::is_directory(dir, ec))
        throw std::runtime_error(fmt::format("cannot use the settings folder {}: a file is in its place", dir));
}

// Guards both dict_storage() and folder_storage(). It is not recursive, so a function holding it
// must not call another that takes it.
std::mutex& dict_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, ToolPath>& dict_storage() {
    static std::map<std::string, ToolPath> d;
    return d;
}

std::vector<std::string>& folder_storage() {
    static std::vector<std::string> f;
    return f;
}

std::string current_dir_text() {
    std::error_code ec;
    const fs::path p = fs::current_path(ec);
    return ec ? std::string(".") : p.string();
}

// Everything that could stop the folders from being made is checked before
// the first one is made, so a refused start leaves nothing behind.
void check_config_root() {
    const std::string cwd = current_dir_text();
#ifdef _WIN32
    // Windows has no search bit on folders; its C library refuses X_OK.
    constexpr int kWorkDirAccess = W_OK;
#else
    constexpr int kWorkDirAccess = W_OK | X_OK;
#endif
    if (::access(".", kWorkDirAccess) != 0)
        throw std::runtime_error(
            fmt::format("the working folder {} is not writable ({}); start the tool in a folder you can write to", cwd,
                        std::strerror(errno)));
    std::error_code ec;
    const fs::file_status root = fs::status(std::string(kConfigRoot), ec);
    if (fs::exists(root) && !fs::is_directory(root))
        throw std::runtime_error(fmt::format(
            "{}/configure is a file, not a folder; move it away so that the settings folders can be created", cwd));
    if (!fs::exists(root)) return;
    // Reads the shared list, so the caller must hold dict_mutex().
    for (const std::string& folder : folder_storage()) {
        const std::string dir = fmt::format("{}/{}", kConfigRoot, folder);
        const fs::file_status st = fs::status(dir, ec);
        if (fs::exists(st) && !fs::is_directory(st))
            throw std::runtime_error(fmt::format("{}/configure/{} is a file, not a folder; move it away", cwd, folder));
        // Write access to the root matters only when a folder is still to be made; a read-only
        // ./configure with every folder present passes.
        if (!fs::exists(st) && ::access(std::string(kConfigRoot).c_str(), W_OK | X_OK) != 0)
            throw std::runtime_error(
                fmt::format("the folder {}/configure is not writable ({})", cwd, std::strerror(errno)));
    }
}

} // namespace

// path_config is declared first and so initialised first; the file paths are built from it. For
// "ZAN50M1" it is "./configure/zan50m1", and a refused name throws before a folder is made.
ToolPath::ToolPath(std::string_view chip)
    : path_config(fmt::format("{}/{}", kConfigRoot, checked_folder(chip))),
      path_config_spi_download(path_config + "/spi_download.conf"),
      path_config_hspi_download(path_config + "/hspi_download.conf"),
      path_config_multi_download(path_config + "/multi_download.conf"),
      path_config_utility(path_config + "/utility.conf"),
      path_config_security(path_config + "/security.conf") {
    create_config_dir(path_config);
}

const std::string& ToolPath::file_for(std::string_view name) const {
    // Field order decides: "spi" must pick the spi file, not the hspi one.
    const std::array<std::pair<std::string_view, const std::string*>, 5> fields{{
        {"path_config_spi_download", &path_config_spi_download},
        {"path_config_hspi_download", &path_config_hspi_download},
        {"path_config_multi_download", &path_config_multi_download},
        {"path_config_utility", &path_config_utility},
        {"path_config_security", &path_config_security},
    }};
    // An empty name would match the first field, so it is kept out of the search and throws.
    if (!name.empty())
        for (const auto& [field, value] : fields)
            if (field.find(name) != std::string_view::npos) return *value;
    throw std::invalid_argument(fmt::format("no settings file for panel name \"{}\"", name));
}

// Unlike tool_path(), this accepts no upper case. Every name is checked before the list is
// replaced, so one bad name leaves the former list in place.
void set_chip_folders(std::span<const std::string_view> folders) {
    std::vector<std::string> checked;
    for (const std::string_view f : folders) {
        if (!is_folder_name(f))
            throw std::invalid_argument(fmt::format("\"{}\" is not a settings folder name", f.substr(0, 64)));
        checked.emplace_back(f);
    }
    std::lock_guard lock(dict_mutex());
    folder_storage() = std::move(checked);
}

void init_path_dict() {
    std::lock_guard lock(dict_mutex());
    check_config_root();
    auto& d = dict_storage();
    for (const std::string& folder : folder_storage()) {
        auto it = d.find(folder);
        // An entry already there stays, so references to it remain valid; only its folder is made
        // again if it was removed.
        if (it == d.end())
            d.emplace(folder, ToolPath(folder));
        else
            create_config_dir(it->second.path_config);
    }
}

const std::map<std::string, ToolPath>& path_dict() {
    {
        // The lock ends with this block because init_path_dict() takes it again; still holding it
        // would deadlock. An empty list counts as complete.
        std::lock_guard lock(dict_mutex());
        bool complete = true;
        for (const std::string& folder : folder_storage()) complete = complete && dict_storage().contains(folder);
        if (complete) return dict_storage();
    }
    init_path_dict();
    return dict_storage();
}

const ToolPath& tool_path(std::string_view chip) {
    const std::string folder = checked_folder(chip);
    // Only this model's folder is needed (and made) here; map nodes never move.
    std::lock_guard lock(dict_mutex());
    // Until folders are named the list is empty, and any plain name is accepted.
    const auto& known = folder_storage();
    if (!known.empty() && std::find(known.begin(), known.end(), folder) == known.end())
        throw std::invalid_argument(fmt::format("unknown chip model \"{}\"", chip.substr(0, 64)));
    auto& d = dict_storage();
    auto it = d.find(folder);
    // The entry is built before it is inserted, so a folder that cannot be made leaves none behind
    // and the next call tries again.
    if (it == d.end()) it = d.emplace(folder, ToolPath(folder)).first;
    return it->second;
}

} // namespace quorben::config
