// The INI reader under files that operators edit by hand: any bytes (not
// UTF-8, NULs, huge lines) give a document or a "line N: ..." message.
// A document that parses is well formed, and writing it and reading it back
// gives the same sections, keys and values, in the same order.
#include "bodies.h"
#include "config/ini_document.h"

#include <string_view>

namespace quorben::fuzz {

namespace {

using config::IniDocument;

bool same(const IniDocument& a, const IniDocument& b) {
    const auto& x = a.sections();
    const auto& y = b.sections();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].name != y[i].name || x[i].keys != y[i].keys) return false;
    return true;
}

void check_well_formed(const IniDocument& doc) {
    for (const config::IniSection& section : doc.sections()) {
        check(!section.name.empty(), "section has a name");
        for (const auto& [key, value] : section.keys) {
            check(!key.empty() && key == config::ascii_lower_copy(key), "key non-empty, lower case");
            check(key.find_first_of("=:\n") == std::string::npos && value.find('\n') == std::string::npos,
                  "key and value hold no delimiter or line break");
            check(doc.get(section.name, key) == value, "get() finds the value");
        }
    }
}

} // namespace

void ini_document_one(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const config::IniParseResult parsed = config::parse_ini(text);
    if (!parsed.ok()) {
        check(parsed.doc.sections().empty(), "no document beside an error");
        check(parsed.error.starts_with("line ") || parsed.error == "the file is not UTF-8 text",
              "the error names its line");
        return;
    }
    check_well_formed(parsed.doc);

    const std::string written = parsed.doc.serialize();
    const config::IniParseResult again = config::parse_ini(written);
    check(again.ok(), "a written document parses");
    check(same(again.doc, parsed.doc), "write -> parse gives the same sections, keys and values");
    check(again.doc.serialize() == written, "writing is stable");
}

} // namespace quorben::fuzz
