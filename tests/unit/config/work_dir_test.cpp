// Where the program works: a terminal start keeps its folder, a desktop-menu
// start (or a start in "/", /usr or a read-only folder) moves to the user's
// documents.
#include "config/work_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "temp_workdir.h"

namespace fs = std::filesystem;
using quorben::config::StartFacts;

namespace {

struct Case {
    const char* what;
    StartFacts facts;
    std::optional<fs::path> expected;
};

// Sets an environment variable for one scope; the old value comes back after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(WorkDir, ChoiceByStartFolderAndMenuFlag) {
    const Case cases[] = {
        {"terminal start in a project folder stays",
         {"/home/op/line7", true, false, "/home/op", "/home/op/Docs"},
         std::nullopt},
        {"terminal start in $HOME stays", {"/home/op", true, false, "/home/op", ""}, std::nullopt},
        {"menu start goes to documents",
         {"/home/op", true, true, "/home/op", "/home/op/Docs"},
         fs::path("/home/op/Docs/Quorben")},
        {"start in / goes to documents",
         {"/", false, false, "/home/op", "/home/op/Docs"},
         fs::path("/home/op/Docs/Quorben")},
        {"start in /usr/bin, even if writable (root)",
         {"/usr/bin", true, false, "/root", ""},
         fs::path("/root/Quorben")},
        {"start in /usr/ with trailing slash", {"/usr/", true, false, "/home/op", ""}, fs::path("/home/op/Quorben")},
        {"/usrdata is not /usr", {"/usrdata", true, false, "/home/op", ""}, std::nullopt},
        {"read-only folder goes home without documents",
         {"/mnt/ro", false, false, "/home/op", ""},
         fs::path("/home/op/Quorben")},
        {"relative documents folder is ignored", {"/", false, true, "/home/op", "Docs"}, fs::path("/home/op/Quorben")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quorben::config::menu_work_dir(c.facts), c.expected);
    }
}

TEST(WorkDir, NoHomeToGoToIsAClearError) {
    for (const char* home : {"", "/", "relative"}) {
        SCOPED_TRACE(home);
        const StartFacts facts{"/", false, true, home, ""};
        EXPECT_THROW(quorben::config::menu_work_dir(facts), std::runtime_error);
    }
}

TEST(WorkDir, DocumentsFolderFromUserDirsFile) {
    const std::string text = "# written by xdg-user-dirs-update\n"
                             "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                             "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(quorben::config::documents_dir_from_user_dirs(text, "/home/op"), "/home/op/Dokumente");
    EXPECT_EQ(quorben::config::documents_dir_from_user_dirs("XDG_DOCUMENTS_DIR=\"/data/docs\"\n", "/home/op"),
              "/data/docs");
    // Turned off (points at $HOME), missing, or unterminated: not known.
    EXPECT_EQ(quorben::config::documents_dir_from_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/home/op"), "");
    EXPECT_EQ(quorben::config::documents_dir_from_user_dirs("XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/home/op"), "");
    EXPECT_EQ(quorben::config::documents_dir_from_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Docs\n", "/home/op"), "");
}

// The whole menu start: documents named only in the user-dirs file; the
// folder is created and becomes the cwd, the start folder stays untouched.
TEST(WorkDir, MenuStartCreatesAndEntersDocumentsFolder) {
    quorben::test::TempWorkdir work;
    const fs::path home = work.path() / "home";
    const fs::path config_home = home / ".config";
    fs::create_directories(config_home);
    std::ofstream(config_home / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    const fs::path start = work.path() / "start";
    fs::create_directory(start);
    fs::current_path(start);

    const ScopedEnv home_env("HOME", home.string());
    const ScopedEnv docs_env("XDG_DOCUMENTS_DIR", std::nullopt);
    const ScopedEnv config_env("XDG_CONFIG_HOME", config_home.string());
    const std::optional<fs::path> entered = quorben::config::enter_work_dir(true);

    ASSERT_TRUE(entered.has_value());
    EXPECT_EQ(*entered, home / "Papers" / "Quorben");
    EXPECT_TRUE(fs::is_directory(*entered));
    EXPECT_EQ(fs::current_path(), fs::canonical(*entered));
    EXPECT_TRUE(fs::is_empty(start));
    // A second start finds the folder there and uses it again; a terminal
    // start stays where it is.
    fs::current_path(start);
    EXPECT_EQ(quorben::config::enter_work_dir(true), entered);
    fs::current_path(start);
    EXPECT_EQ(quorben::config::enter_work_dir(false), std::nullopt);
    EXPECT_EQ(fs::current_path(), fs::canonical(start));
}
