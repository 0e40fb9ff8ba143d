// Named loggers: one per id, level from utility.conf [LOG_LEVEL] {NAME}_LOG_LEVEL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace quorben::config {

using Logger = std::shared_ptr<spdlog::logger>;

// Returns the logger of `logger_id`; chip and name matter on the first call only.
Logger logger_init(const std::string& logger_id, std::string_view chip, std::string_view name);

// Issue a message with the caller's file and line, as the line format needs.
#define QB_LOG_DEBUG(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::debug, __VA_ARGS__)
#define QB_LOG_INFO(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::info, __VA_ARGS__)
#define QB_LOG_WARN(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::warn, __VA_ARGS__)
#define QB_LOG_ERROR(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::err, __VA_ARGS__)

} // namespace quorben::config
