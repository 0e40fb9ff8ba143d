#include <string>

#include <gtest/gtest.h>

#include "config/file_io.h"
#include "config/ini_document.h"

using namespace quorben::config;

namespace {

// Sections of 1000 keys each ("[part N]", "KeyM = v") up to `bytes`.
struct ManyKeys {
    std::string text;
    std::size_t keys = 0;
    std::size_t sections = 0;
    explicit ManyKeys(std::size_t bytes) {
        while (text.size() < bytes) {
            if (keys % 1000 == 0) text += "[part " + std::to_string(sections++) + "]\n";
            text += "Key" + std::to_string(keys++) + " = v\n";
        }
    }
};

} // namespace

// A settings file may be as large as the read limit. Its reader once looked
// every new key and section up in the document it was building, so a file
// of many short lines took many minutes and held up every settings read.
TEST(IniReader, FileAtTheSizeLimitReadsWhole) {
    const ManyKeys file(kMaxSettingsFileBytes - 64);
    const IniParseResult whole = parse_ini(file.text);
    ASSERT_TRUE(whole.ok()) << whole.error;
    ASSERT_EQ(whole.doc.sections().size(), file.sections);
    EXPECT_EQ(whole.doc.get("part " + std::to_string(file.sections - 1), "KEY" + std::to_string(file.keys - 1)), "v");
}

TEST(IniReader, DuplicatesAreFoundHoweverFarApart) {
    const ManyKeys file(64 * 1024);
    const std::size_t next_line = file.keys + file.sections + 1;
    const std::string last_key = "key" + std::to_string(file.keys - 1);
    const std::string last_section = "part " + std::to_string(file.sections - 1);
    EXPECT_EQ(parse_ini(file.text + "KEY" + std::to_string(file.keys - 1) + " = again\n").error,
              "line " + std::to_string(next_line) + ": key \"" + last_key + "\" appears twice in [" + last_section +
                  "]");
    EXPECT_EQ(parse_ini(file.text + "[part 0]\n").error,
              "line " + std::to_string(next_line) + ": section [part 0] appears twice");
    // The same key in another section, and a section name that differs in case, are no duplicates.
    EXPECT_TRUE(parse_ini(file.text + "[Part 0]\nkey0 = w\n").ok());
}
