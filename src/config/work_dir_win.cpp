// The start facts on Windows: a start from the Start menu (whose shortcut
// passes kMenuStartFlag and whose folder is the install folder under
// Program Files) works in the user's Documents folder.
#include "config/work_dir.h"

#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

namespace quorben::config {

namespace {

namespace fs = std::filesystem;

// In the narrow spelling that std::filesystem::path(std::string) reads back
// (the ANSI code page); a folder name outside it is treated as unknown.
std::string narrow(const std::wstring& w) {
    try {
        return fs::path(w).string();
    } catch (const std::exception&) {
        return {};
    }
}

std::string env_or_empty(const wchar_t* name) {
    const wchar_t* v = ::_wgetenv(name);
    return v ? narrow(v) : std::string();
}

std::string documents_folder() {
    PWSTR path = nullptr;
    std::string out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_CREATE, nullptr, &path)) && path != nullptr)
        out = narrow(path);
    ::CoTaskMemFree(path);
    return out;
}

// A folder this user can create a file in (Program Files cannot, for one).
bool writable(const fs::path& folder) {
    const fs::path probe = folder / fs::path(L".quorben-write-probe-" + std::to_wstring(::GetCurrentProcessId()));
    HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
}

} // namespace

StartFacts current_start_facts(bool from_menu) {
    StartFacts f;
    std::error_code ec;
    f.cwd = fs::current_path(ec);
    if (ec) f.cwd = fs::path(L"C:\\");
    f.cwd_writable = !ec && writable(f.cwd);
    f.from_menu = from_menu;
    f.home = env_or_empty(L"USERPROFILE");
    f.xdg_documents_dir = documents_folder();
    return f;
}

} // namespace quorben::config
