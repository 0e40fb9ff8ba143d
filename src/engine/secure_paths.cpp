#include "engine/secure_paths.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace quorben::engine {

namespace {

bool windows_absolute(std::string_view v) {
    if (!v.empty() && v.front() == '\\') return true; // "\dir\file" or "\\server\share"
    return v.size() >= 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':';
}

} // namespace

fs::path stored_path(std::string_view value) {
    const fs::path as_given{std::string(value)};
    if (as_given.is_absolute() || windows_absolute(value)) return as_given;
    std::string s(value);
    std::replace(s.begin(), s.end(), '\\', '/');
    return fs::path(s);
}

fs::path secure_dir() { return fs::path(".") / "secure"; }

} // namespace quorben::engine
