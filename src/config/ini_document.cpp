/*
 * Turns INI text into ordered sections and keys, looks settings up and writes them out again.
 * parse_ini checks encoding and duplicates itself and appends straight to the document, while
 * set() and get() scan for their names on each call. Keys are held in lower case, so a lookup must
 * lower its key first; section names compare exactly. Comments in a parsed file are not held, so
 * serialize() does not give them back.
 */
#include "config/ini_document.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

namespace quorben::config {

std::string ascii_lower_copy(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Builds the code point of each sequence, since overlong forms and surrogates are recognised by
// value. E2 82 AC starts as 0x2, grows to 0x82 and ends as 0x20AC, which passes.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its bytes are read: for a
        // lone C3, i + extra is 1 and so is the size.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

namespace {

std::string_view trim(std::string_view s) {
    // '\n' is not in the list because parse_ini has already split on it; '\r' is, so that CRLF
    // lines lose their tail.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

} // namespace

IniSection* IniDocument::find(std::string_view section) {
    for (IniSection& s : sections_)
        if (s.name == section) return &s;
    return nullptr;
}

const IniSection* IniDocument::find(std::string_view section) const {
    for (const IniSection& s : sections_)
        if (s.name == section) return &s;
    return nullptr;
}

bool IniDocument::has_section(std::string_view section) const { return find(section) != nullptr; }

std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
    const IniSection* s = find(section);
    if (s == nullptr) return std::nullopt;
    const std::string k = ascii_lower_copy(key);
    for (const auto& [name, value] : s->keys)
        if (name == k) return value;
    return std::nullopt;
}

void IniDocument::add_section(std::string_view section) {
    if (find(section) == nullptr) sections_.push_back(IniSection{std::string(section), {}});
}

// Adding the section first means find() cannot return null here. A known key keeps its place and
// only its value changes. Nothing is escaped, so a line break in `value` would come out as a
// separate line; callers must remove it.
void IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
    add_section(section);
    IniSection* s = find(section);
    const std::string k = ascii_lower_copy(key);
    for (auto& [name, v] : s->keys) {
        if (name == k) {
            v = std::string(value);
            return;
        }
    }
    s->keys.emplace_back(k, std::string(value));
}

std::string IniDocument::serialize() const {
    std::string out;
    for (const IniSection& s : sections_) {
        out += '[';
        out += s.name;
        out += "]\n";
        for (const auto& [k, v] : s.keys) {
            out += k;
            out += " = ";
            out += v;
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

IniParseResult parse_ini(std::string_view text) {
    IniParseResult r;
    // The mark must go before the lines are read: trim() does not count it as blank, so a first
    // '[' would no longer lead its line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!is_valid_utf8(text)) {
        r.error = "the file is not UTF-8 text";
        return r;
    }
    IniDocument doc;
    // Names seen so far, so that a file up to the size limit reads in linear
    // time: a lookup per line in the document itself is quadratic.
    std::unordered_set<std::string_view> sections_seen; // views into `text`
    std::unordered_set<std::string> keys_seen;          // of the current section, lower case
    bool in_section = false;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    // The end marker size + 1 lets the last line count with or without a '\n': "a\nb" has size 3
    // and takes pos through 0, 2 and 4.
    while (pos <= text.size()) {
        const std::size_t eol = text.find('\n', pos);
        const std::string_view raw = text.substr(pos, eol == std::string_view::npos ? text.size() - pos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
        ++line_no;
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            // The length test refuses "[]". Blanks inside the brackets stay part of the name.
            if (line.back() != ']' || line.size() < 3) {
                r.error = fmt::format("line {}: a section header must be [name]", line_no);
                return r;
            }
            const std::string_view name = line.substr(1, line.size() - 2);
            if (!sections_seen.insert(name).second) {
                r.error = fmt::format("line {}: section [{}] appears twice", line_no, name);
                return r;
            }
            doc.sections_.push_back(IniSection{std::string(name), {}});
            keys_seen.clear();
            in_section = true;
            continue;
        }
        // The first of either sign splits the line and later ones belong to the value: "path =
        // C:\x" gives key "path" and value "C:\x".
        const std::size_t delim = line.find_first_of("=:");
        if (delim == std::string_view::npos) {
            r.error = fmt::format("line {}: expected \"key = value\"", line_no);
            return r;
        }
        // Also guards the sections_.back() calls below, which need at least one section.
        if (!in_section) {
            r.error = fmt::format("line {}: a setting before the first [section]", line_no);
            return r;
        }
        const std::string_view key = trim(line.substr(0, delim));
        if (key.empty()) {
            r.error = fmt::format("line {}: empty key", line_no);
            return r;
        }
        std::string lower_key = ascii_lower_copy(key);
        if (!keys_seen.insert(lower_key).second) {
            r.error =
                fmt::format("line {}: key \"{}\" appears twice in [{}]", line_no, lower_key, doc.sections_.back().name);
            return r;
        }
        doc.sections_.back().keys.emplace_back(std::move(lower_key), trim(line.substr(delim + 1)));
    }
    // Handed over only here, so the error returns above leave r.doc empty.
    r.doc = std::move(doc);
    return r;
}

} // namespace quorben::config
