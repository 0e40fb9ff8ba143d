// Named loggers: one per id, level from utility.conf [LOG_LEVEL] {NAME}_LOG_LEVEL.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace quorben::config {

using Logger = std::shared_ptr<spdlog::logger>;

// Returns the logger of `logger_id`; chip and name matter on the first call only.
Logger logger_init(const std::string& logger_id, std::string_view chip, std::string_view name);

// A logger whose level is fixed here rather than read from the settings; for
// the settings store itself, which cannot read its own level.
Logger logger_fixed_level(const std::string& logger_id, spdlog::level::level_enum level);

struct LogLevelName {
    std::string_view name;
    spdlog::level::level_enum level;
};

// Level names accepted in the settings, matched exactly (upper case).
// NOTSET leaves the process default, which is warning and above.
inline constexpr std::array<LogLevelName, 7> LOG_LEVEL_DICT{{
    {"CRITICAL", spdlog::level::critical},
    {"FATAL", spdlog::level::critical},
    {"ERROR", spdlog::level::err},
    {"WARNING", spdlog::level::warn},
    {"INFO", spdlog::level::info},
    {"DEBUG", spdlog::level::debug},
    {"NOTSET", spdlog::level::warn},
}};

// The threshold for a level name; any other text gives warning and above.
spdlog::level::level_enum level_from_name(std::string_view name);

// The console: every logger's lines (standard error) and the engine's direct
// diagnostic lines (standard output) pass through one writer. A front end that
// draws on the terminal itself (live progress lines) installs its own, so that
// console lines go above what it draws instead of tearing it.
enum class ConsoleStream { Out, Err };
using ConsoleWriter = std::function<void(ConsoleStream, std::string_view line)>;
// Any thread; an empty writer restores standard output and standard error.
void set_console_writer(ConsoleWriter writer);
// One whole line (without its '\n') through the writer; any thread. The writer
// must not log: it runs inside the loggers' sink.
void console_write(ConsoleStream stream, std::string_view line);

// "[YYYY-MM-DD HH:MM:SS,mmm][id][file][line:N][LEVEL]: message"
inline constexpr const char* kLogPattern = "[%Y-%m-%d %H:%M:%S,%e][%n][%s][line:%#][%k]: %v";

// Issue a message with the caller's file and line, as the line format needs.
#define QB_LOG_DEBUG(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::debug, __VA_ARGS__)
#define QB_LOG_INFO(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::info, __VA_ARGS__)
#define QB_LOG_WARN(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::warn, __VA_ARGS__)
#define QB_LOG_ERROR(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::err, __VA_ARGS__)
#define QB_LOG_CRITICAL(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::critical, __VA_ARGS__)

} // namespace quorben::config
