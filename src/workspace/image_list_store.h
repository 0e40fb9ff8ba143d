// The image list's rows in section "DOWNLOAD PATH" of the workspace's file.
#pragma once

#include "workspace/image_list.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorben::workspace {

// Reads the 14 rows (file_sel{n}, file_path{n}, file_flag{n}, file_offset{n});
// missing or malformed keys take their defaults and are written back.
std::vector<ImageRow> load_image_rows(std::string_view chip, std::string_view name);

// The file dialog's start folder of a development workspace ("default_path",
// default the absolute working directory); the factory workspace uses "./bin/".
std::string load_default_path(std::string_view chip, std::string_view name, bool factory);

// Writes all rows as they are (valid or not), then default_path. Only the
// first kImageRows rows are stored. False when the file cannot be written.
bool save_image_rows(std::string_view chip, std::string_view name, const std::vector<ImageRow>& rows,
                     const std::string& default_path);

} // namespace quorben::workspace
