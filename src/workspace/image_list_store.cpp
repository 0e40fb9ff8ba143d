/*
 * Stores image rows and a default folder as keys of one configuration section, selected by chip
 * and name. Loading always yields kImageRows rows, and saving always writes that many. The folder
 * is saved in a second step after the rows.
 */
#include "workspace/image_list_store.h"

#include "config/param_save_load.h"

#include <filesystem>

namespace quorben::workspace {

namespace {
constexpr std::string_view kSection = "DOWNLOAD PATH";
// Numbers start at 0, so the fourth row's selection is under "file_sel3".
std::string key(std::string_view base, std::size_t n) { return std::string(base) + std::to_string(n); }
} // namespace

std::vector<ImageRow> load_image_rows(std::string_view chip, std::string_view name) {
    std::vector<ImageRow> rows(kImageRows);
    for (std::size_t n = 0; n < kImageRows; ++n) {
        rows[n].selected = config::conf_get_bool(kSection, key("file_sel", n), false, chip, name);
        rows[n].path = config::conf_get_text(kSection, key("file_path", n), "", chip, name);
        // Without effect; read so that the key is added with its default.
        (void)config::conf_get_bool(kSection, key("file_flag", n), false, chip, name);
        rows[n].offset_text = config::conf_get_text(kSection, key("file_offset", n), "", chip, name);
    }
    return rows;
}

std::string load_default_path(std::string_view chip, std::string_view name, bool factory) {
    if (factory) return "./bin/";
    std::error_code ec;
    // If the working directory cannot be determined, the path is empty and so is the default.
    const std::string cwd = std::filesystem::current_path(ec).string();
    return config::conf_get_text(kSection, "default_path", cwd, chip, name);
}

bool save_image_rows(std::string_view chip, std::string_view name, const std::vector<ImageRow>& rows,
                     const std::string& default_path) {
    config::ParamDict params;
    for (std::size_t n = 0; n < kImageRows; ++n) {
        // Rows past the end of a shorter list are written as unselected and empty, so they
        // overwrite what an earlier save left there.
        const ImageRow row = n < rows.size() ? rows[n] : ImageRow{};
        params.emplace_back(key("file_sel", n), std::string(row.selected ? "1" : "0"));
        params.emplace_back(key("file_path", n), row.path);
        params.emplace_back(key("file_offset", n), row.offset_text);
    }
    if (!config::conf_save_param(chip, name, kSection, params)) return false;
    // False here means that the rows are already stored and only the folder is not.
    return config::conf_save_param(chip, name, kSection, {{"default_path", default_path}});
}

} // namespace quorben::workspace
