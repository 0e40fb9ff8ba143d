/*
 * Routes file choice and folder opening through a stored function when one is set, and through the
 * desktop otherwise. The setters replace the stored function, and each call looks it up anew.
 */
#include "workspace/gui/desktop.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/utils.h>

namespace quorben::workspace::gui {

namespace {
// Built on first use, so a setter works even during static initialization.
FolderOpener& opener() {
    static FolderOpener o;
    return o;
}
FileChooser& chooser() {
    static FileChooser c;
    return c;
}
} // namespace

void set_file_chooser(FileChooser c) { chooser() = std::move(c); }

std::optional<std::string> choose_file(wxWindow* parent, const FileRequest& request) {
    if (chooser()) return chooser()(parent, request);
    wxFileDialog dialog(parent, wxString::FromUTF8(request.title), wxString::FromUTF8(request.folder), wxString(),
                        wxString::FromUTF8(request.wildcard), wxFD_OPEN);
    dialog.SetName("image_file_dialog");
    if (dialog.ShowModal() != wxID_OK) return std::nullopt;
    return dialog.GetPath().utf8_string();
}

void set_folder_opener(FolderOpener o) { opener() = std::move(o); }

void open_folder(const std::string& folder) {
    if (opener()) {
        opener()(folder);
        return;
    }
#ifdef __WXOSX__
    wxExecute("open " + wxString::FromUTF8(folder), wxEXEC_ASYNC);
#else
    wxFileName dir = wxFileName::DirName(wxString::FromUTF8(folder));
    // A relative folder is resolved against the working folder before the launch.
    dir.MakeAbsolute();
    wxLaunchDefaultApplication(dir.GetFullPath());
#endif
}

} // namespace quorben::workspace::gui
