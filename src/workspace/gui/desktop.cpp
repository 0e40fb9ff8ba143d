#include "workspace/gui/desktop.h"

#include <wx/filename.h>
#include <wx/utils.h>

namespace quorben::workspace::gui {

namespace {
FolderOpener& opener() {
    static FolderOpener o;
    return o;
}
} // namespace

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
    dir.MakeAbsolute();
    wxLaunchDefaultApplication(dir.GetFullPath());
#endif
}

} // namespace quorben::workspace::gui
