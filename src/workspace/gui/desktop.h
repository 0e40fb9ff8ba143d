// Opening a folder in the desktop's file manager, replaceable so that tests
// can see the request without starting one.
#pragma once

#include <functional>
#include <string>

namespace quorben::workspace::gui {

using FolderOpener = std::function<void(const std::string& folder)>;

// Opens `folder` (relative to the working folder) through the current opener.
void open_folder(const std::string& folder);
// An empty opener restores the desktop's own.
void set_folder_opener(FolderOpener opener);

} // namespace quorben::workspace::gui
