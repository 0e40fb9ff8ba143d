/*
 * Checks loggers from creation to printed line: each test enters a fresh working folder, may write
 * a utility.conf there, calls logger_init and captures stderr to see what comes out. The level is
 * read from the LOG_LEVEL section, under a key built from the third argument, as in spi_log_level.
 * Because a second call with the same id returns the first logger with its level unchanged, each
 * test and each level case uses an id of its own.
 */
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/my_logger.h"
#include "temp_workdir.h"

using namespace quorben::config;
using quorben::test::read_text;
using quorben::test::TempWorkdir;
using quorben::test::write_text;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

} // namespace

TEST(Logger, FirstLoggerWritesTheDefaultLevelAndHidesInfo) {
    TempWorkdir wd;
    auto log = logger_init("ZanDownloadPanel_ZAN50R2_multi", "ZAN50R2", "multi");
    // No file was written beforehand, so this text comes from logger_init itself: the chip name
    // becomes a lower-case folder and the missing key is stored as ERROR. That stored default is
    // also why the INFO line below is dropped.
    EXPECT_EQ(read_text("configure/zan50r2/utility.conf"), "[LOG_LEVEL]\nmulti_log_level = ERROR\n\n");
    testing::internal::CaptureStderr();
    QB_LOG_INFO(log, "not shown");
    QB_LOG_ERROR(log, "shown {}", 1);
    const auto lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("shown 1"), std::string::npos);
}

TEST(Logger, LevelNamesAreMatchedExactly) {
    // Only exact upper-case names count; "debug", "Info", an empty value and unknown words all end
    // as WARNING. NOTSET does too, so it does not open up every message.
    const std::vector<std::pair<std::string, spdlog::level::level_enum>> cases = {
        {"CRITICAL", spdlog::level::critical}, {"FATAL", spdlog::level::critical},
        {"ERROR", spdlog::level::err},         {"WARNING", spdlog::level::warn},
        {"INFO", spdlog::level::info},         {"DEBUG", spdlog::level::debug},
        {"NOTSET", spdlog::level::warn},       {"debug", spdlog::level::warn},
        {"Info", spdlog::level::warn},         {"", spdlog::level::warn},
        {"VERBOSE", spdlog::level::warn},
    };
    TempWorkdir wd;
    int n = 0;
    for (const auto& [name, level] : cases) {
        SCOPED_TRACE(name);
        write_text("configure/zan50v1/utility.conf", "[LOG_LEVEL]\nspi_log_level = " + name + "\n");
        testing::internal::CaptureStderr();
        // A new id per case is needed, or every case after the first would get the CRITICAL logger
        // back.
        auto log = logger_init("level_case_" + std::to_string(n++), "ZAN50V1", "spi");
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(log->level(), level);
    }
}

TEST(Logger, SameIdSameLoggerEachMessageOnceInTheLineFormat) {
    TempWorkdir wd;
    write_text("configure/zan7100/utility.conf", "[LOG_LEVEL]\nutility_log_level = DEBUG\nspi_log_level = ERROR\n");
    auto a = logger_init("ZanDownloadFrame_test", "ZAN7100", "utility");
    // chip and name of a later call do not matter: the level was fixed by the first.
    auto b = logger_init("ZanDownloadFrame_test", "ZAN7100", "spi");
    ASSERT_EQ(a.get(), b.get());

    testing::internal::CaptureStderr();
    // The five logging calls must stay on consecutive lines right below this one, since message i
    // is expected at line + i.
    const int line = __LINE__ + 1;
    QB_LOG_DEBUG(b, "hello {}", "there");
    QB_LOG_INFO(a, "i");
    QB_LOG_WARN(a, "w");
    QB_LOG_ERROR(a, "e");
    QB_LOG_CRITICAL(a, "c");
    const auto lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 5u);
    const std::regex format(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\]\[ZanDownloadFrame_test\]\[logger_test\.cpp\])"
                            R"(\[line:(\d+)\]\[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\]: (.*)$)");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"DEBUG", "hello there"}, {"INFO", "i"}, {"WARNING", "w"}, {"ERROR", "e"}, {"CRITICAL", "c"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, format)) << lines[i];
        EXPECT_EQ(m[1].str(), std::to_string(line + static_cast<int>(i)));
        EXPECT_EQ(m[2].str(), expected[i].first);
        EXPECT_EQ(m[3].str(), expected[i].second);
    }
}
