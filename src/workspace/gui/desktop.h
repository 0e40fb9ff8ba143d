// The desktop's file dialog and file manager, each replaceable so that tests
// can stand in for the operator without a native window.
#pragma once

#include <functional>
#include <optional>
#include <string>

class wxWindow;

namespace quorben::workspace::gui {

using FolderOpener = std::function<void(const std::string& folder)>;

// Opens `folder` (relative to the working folder) through the current opener.
void open_folder(const std::string& folder);
// An empty opener restores the desktop's own.
void set_folder_opener(FolderOpener opener);

struct FileRequest {
    std::string title;
    std::string folder; // where the dialog opens
    std::string wildcard;
};
// The full path of the file the operator chose, or nothing on cancel.
using FileChooser = std::function<std::optional<std::string>(wxWindow* parent, const FileRequest&)>;
std::optional<std::string> choose_file(wxWindow* parent, const FileRequest& request);
// An empty chooser restores the desktop's file-open dialog.
void set_file_chooser(FileChooser chooser);

} // namespace quorben::workspace::gui
