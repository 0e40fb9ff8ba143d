/*
 * Creates loggers that share one sink, and sends their lines and direct console lines to one
 * replaceable writer. A message passes the logger's level, then the sink's formatter, then
 * console_write, which calls the installed writer or falls back to stdout and stderr. logger_init
 * keeps one logger per id and takes its level from the settings store; logger_fixed_level uses
 * neither. Shared objects are function-local statics, built on first use.
 */
#include "config/my_logger.h"

#include <cstdio>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "config/ini_document.h"
#include "config/param_save_load.h"

namespace quorben::config {

namespace {

// Level names as the line format prints them.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text = "NOTSET";
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                text = "DEBUG";
                break;
            case spdlog::level::info:
                text = "INFO";
                break;
            case spdlog::level::warn:
                text = "WARNING";
                break;
            case spdlog::level::err:
                text = "ERROR";
                break;
            case spdlog::level::critical:
                text = "CRITICAL";
                break;
            default:
                break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::mutex& writer_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const ConsoleWriter>& installed_writer() {
    static std::shared_ptr<const ConsoleWriter> w;
    return w;
}

// Direct console_write calls do not pass the sink's mutex, so this one keeps a line, its '\n' and
// the flush together.
void write_standard(ConsoleStream stream, std::string_view line) {
    static std::mutex m;
    std::lock_guard guard(m);
    std::FILE* f = stream == ConsoleStream::Out ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

// Hands each formatted line to the console writer.
class ConsoleLineSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    // Runs with base_sink's non-recursive mutex held, so a writer that logged through these
    // loggers would lock it twice. The formatter adds a line end, which console_write expects to
    // be absent.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string_view line(buf.data(), buf.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        console_write(ConsoleStream::Err, line);
    }
    void flush_() override {}
};

// One sink for every logger: its mutex keeps lines from different loggers
// and threads whole.
std::shared_ptr<spdlog::sinks::sink> console_sink() {
    static const std::shared_ptr<spdlog::sinks::sink> sink = [] {
        auto s = std::make_shared<ConsoleLineSink>();
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        // The flag must be added before the pattern is set, because set_pattern compiles the
        // pattern and looks up %k then.
        formatter->add_flag<UpperLevelFlag>('k').set_pattern(kLogPattern);
        s->set_formatter(std::move(formatter));
        s->set_level(spdlog::level::trace);
        return s;
    }();
    return sink;
}

Logger make_logger(const std::string& id, spdlog::level::level_enum level) {
    auto logger = std::make_shared<spdlog::logger>(id, console_sink());
    logger->set_level(level);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, Logger>& logger_record_dict() {
    static std::map<std::string, Logger> d;
    return d;
}

} // namespace

// An empty function is kept as a null pointer, which console_write takes as no writer. A thread
// that has already copied the old writer may still call it after this returns, so what it uses
// must outlive such calls.
void set_console_writer(ConsoleWriter writer) {
    auto w = writer ? std::make_shared<const ConsoleWriter>(std::move(writer)) : nullptr;
    std::lock_guard guard(writer_mutex());
    installed_writer() = std::move(w);
}

void console_write(ConsoleStream stream, std::string_view line) {
    std::shared_ptr<const ConsoleWriter> w;
    {
        // Only the pointer is copied under the lock. The copy keeps the writer alive during the
        // call, and a slow writer does not hold up set_console_writer.
        std::lock_guard guard(writer_mutex());
        w = installed_writer();
    }
    if (w)
        (*w)(stream, line);
    else
        write_standard(stream, line);
}

spdlog::level::level_enum level_from_name(std::string_view name) {
    for (const LogLevelName& l : LOG_LEVEL_DICT)
        if (l.name == name) return l.level;
    return spdlog::level::warn;
}

Logger logger_fixed_level(const std::string& logger_id, spdlog::level::level_enum level) {
    return make_logger(logger_id, level);
}

// Two threads may both miss the first lookup and build a logger for the same id; emplace keeps the
// first, and both return that one. The setting's key comes from `name`: "Panel" gives
// PANEL_LOG_LEVEL.
Logger logger_init(const std::string& logger_id, std::string_view chip, std::string_view name) {
    {
        std::lock_guard lock(registry_mutex());
        auto& d = logger_record_dict();
        if (auto it = d.find(logger_id); it != d.end()) return it->second;
    }
    // Read outside the registry lock: the settings store logs through a logger of its own.
    std::string key = ascii_lower_copy(name);
    for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    key += "_LOG_LEVEL";
    // A missing setting gives ERROR, while text that is no level name gives the warning threshold
    // through level_from_name.
    const std::string level_name = conf_get_text("LOG_LEVEL", key, "ERROR", chip, "utility");
    Logger logger = make_logger(logger_id, level_from_name(level_name));

    std::lock_guard lock(registry_mutex());
    auto [it, inserted] = logger_record_dict().emplace(logger_id, logger);
    // Only the thread whose logger was kept warns. The message passes the logger's own threshold,
    // since an unknown name gives warn.
    if (inserted) {
        bool known = false;
        for (const LogLevelName& l : LOG_LEVEL_DICT) known = known || l.name == level_name;
        if (!known)
            QB_LOG_WARN(logger, "unknown log level \"{}\" for {} in utility.conf of {}; using WARNING", level_name, key,
                        chip);
    }
    return it->second;
}

} // namespace quorben::config
