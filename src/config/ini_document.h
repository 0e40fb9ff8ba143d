// An INI document as the settings files hold it: ordered sections of ordered
// keys. Parsing is strict (a file we cannot read exactly is reported, never
// guessed at); writing produces what a standard INI reader accepts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorben::config {

struct IniParseResult;

struct IniSection {
    std::string name;                                      // compared exactly
    std::vector<std::pair<std::string, std::string>> keys; // keys in lower case
};

class IniDocument {
public:
    const std::vector<IniSection>& sections() const { return sections_; }
    bool has_section(std::string_view section) const;
    // The value of `key` (any case) in `section`, if both exist.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    // Sets a value, appending the section and the key when they are new.
    void set(std::string_view section, std::string_view key, std::string_view value);
    void add_section(std::string_view section);
    // "[section]", "key = value" lines, one empty line after each section.
    std::string serialize() const;

private:
    // Appends without the lookups of set(), for a reader that has checked names itself.
    friend IniParseResult parse_ini(std::string_view text);
    IniSection* find(std::string_view section);
    const IniSection* find(std::string_view section) const;
    std::vector<IniSection> sections_;
};

struct IniParseResult {
    IniDocument doc;   // empty when `error` is set
    std::string error; // "line N: why", empty on success
    bool ok() const { return error.empty(); }
};

// Accepts "key = value" and "key: value", blanks around keys and values,
// whole-line "#" and ";" comments, CRLF line ends and a UTF-8 byte order
// mark. Rejects text that is not UTF-8, a key before the first section, a
// line that is neither, an empty key, and a section or key given twice.
IniParseResult parse_ini(std::string_view text);

std::string ascii_lower_copy(std::string_view s);
bool is_valid_utf8(std::string_view s);

} // namespace quorben::config
