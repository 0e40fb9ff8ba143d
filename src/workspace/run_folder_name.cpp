#include "workspace/run_folder_name.h"

#include "config/file_io.h"
#include "engine/deflate_store.h"
#include "engine/secure_paths.h"
#include "workspace/run_folder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorben::workspace {

namespace fs = std::filesystem;

namespace run_folder_detail {
namespace {

constexpr std::string_view kPrefix = "run-";
constexpr std::size_t kRandomDigits = 16;

} // namespace

std::string folder_name(std::uint64_t pid, std::uint64_t random) {
    return fmt::format("{}{}-{:0{}x}", kPrefix, pid, random, kRandomDigits);
}

std::uint64_t folder_pid(std::string_view name) {
    if (!name.starts_with(kPrefix)) return 0;
    name.remove_prefix(kPrefix.size());
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return 0;
    const std::string_view random = name.substr(dash + 1);
    if (random.size() != kRandomDigits ||
        !std::all_of(random.begin(), random.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return 0;
    std::uint64_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    if (ec != std::errc() || end != name.data() + dash) return 0;
    return pid;
}

void prepare_temp_root(const fs::path& temp_root) {
    remove_stale_run_folders(temp_root);
    // A process killed while it replaced a key file leaves a temporary copy of
    // a clear key in ./secure: gone with its writer, it is removed here.
    config::remove_stale_temp_files(engine::secure_dir());
    sweep_compressed_streams(temp_root);
    std::error_code ec;
    fs::create_directories(temp_root, ec);
    if (ec) config::throw_file_error(ec.value(), "create", temp_root);
}

} // namespace run_folder_detail

std::size_t sweep_compressed_streams(const fs::path& temp_root) {
    return engine::sweep_deflate_store(temp_root / fs::path(engine::kDeflateStoreFolder).filename());
}

} // namespace quorben::workspace
