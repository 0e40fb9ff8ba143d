/*
 * Reads and saves typed settings in INI files chosen by chip and name. conf_get_value, which the
 * typed getters wrap, and conf_save_param hold store_mutex while they find the path, load() the
 * whole file, change the document and store() it; no document is kept between calls. A read that
 * finds no usable value also tries to write its default into the file. LoadedFile carries what
 * load() learned to store(), which then refuses, backs up first or just writes.
 */
#include "config/param_save_load.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <sys/stat.h>

#include <fmt/format.h>

#include "config/file_io.h"
#include "config/ini_document.h"
#include "config/my_logger.h"
#include "config/tool_path.h"

namespace quorben::config {

namespace fs = std::filesystem;

namespace {

// Settings are read while windows and engines are built; the headless tool
// builds engines on several threads, so one lock covers every read-modify-write.
std::mutex& store_mutex() {
    // Not recursive, and held during logging and the warning handler, so neither a console writer
    // nor that handler may call back into the conf_ functions.
    static std::mutex m;
    return m;
}

// Its level is fixed because logger_init reads a setting, which would lock store_mutex again while
// a store function holds it.
const Logger& store_log() {
    static const Logger log = logger_fixed_level("param_save_load", spdlog::level::warn);
    return log;
}

std::mutex& warning_mutex() {
    static std::mutex m;
    return m;
}
SettingsWarningHandler& warning_handler() {
    static SettingsWarningHandler h;
    return h;
}

// The log has it already; the handler puts it where the operator looks.
void warn_operator(const std::string& text) {
    SettingsWarningHandler h;
    {
        std::lock_guard guard(warning_mutex());
        h = warning_handler();
    }
    if (h) h(text);
}

// The state passed from load() to store(). As built it describes a missing file: an empty document
// that may be written, which creates the file. `writable` false blocks the write; `unparsable`
// true allows it, but only once `original` has been saved under another name.
struct LoadedFile {
    std::string path;
    IniDocument doc;
    std::string parse_error; // why it could not be parsed
    std::string original;    // the bytes read, kept for a backup
    bool unparsable = false; // must be backed up before it is rewritten
    bool writable = true;    // false when a rewrite could lose what we failed to read
};

// The store's first look into a folder in this run clears what a killed run
// left there mid-write.
void sweep_folder_once(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    if (const std::size_t n = remove_stale_temp_files_once(folder); n > 0)
        QB_LOG_WARN(store_log(), "removed {} temporary file(s) left in {} by a program that ended mid-write", n,
                    folder.string());
}

LoadedFile load(const std::string& path) {
    LoadedFile f;
    f.path = path;
    sweep_folder_once(path);
    FileRead<std::string> r = read_file<std::string>(path, kMaxSettingsFileBytes);
    switch (r.status) {
        case ReadStatus::Missing:
            return f;
        case ReadStatus::NotAFile:
        case ReadStatus::TooLarge:
        case ReadStatus::Error:
            QB_LOG_ERROR(store_log(), "{}; using defaults", r.error);
            // What is on disk is unknown here, so the empty document must not replace it.
            f.writable = false;
            return f;
        case ReadStatus::Ok:
            break;
    }
    if (r.content.empty()) QB_LOG_WARN(store_log(), "settings file {} is empty; using defaults", path);
    IniParseResult parsed = parse_ini(r.content);
    if (!parsed.ok()) {
        QB_LOG_ERROR(store_log(), "settings file {} cannot be read ({}); using defaults, a copy is kept on rewrite",
                     path, parsed.error);
        // The document stays empty, so a rewrite holds only what the current call sets; the old
        // bytes move to `original` for the backup.
        f.unparsable = true;
        f.parse_error = parsed.error;
        f.original = std::move(r.content);
        return f;
    }
    f.doc = std::move(parsed.doc);
    return f;
}

std::string backup_name(const std::string& path) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string name = fmt::format("{}.bad-{}", path, stamp);
    for (int n = 2; fs::exists(name); ++n) name = fmt::format("{}.bad-{}-{}", path, stamp, n);
    return name;
}

// True when the file exists and has no write permission bit at all: the
// operator marked it read-only and we leave it alone, even as root.
bool is_marked_read_only(const std::string& path) {
    struct stat st {};
    // A missing file counts as not read-only, so that store() may create it. Mode 0444 gives true;
    // 0644 has the owner's write bit and gives false.
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Writes the settings text atomically, keeping the file's permission bits.
// Returns an error text, empty on success.
std::string write_settings(const std::string& path, std::string_view content, FileMode mode = FileMode::keep_or(0644)) {
    try {
        replace_file(path, content, mode);
        return {};
    } catch (const FileError& e) {
        return e.what();
    }
}

// The order matters: both refusals come before anything is touched, and the backup must be written
// before the file is replaced, or the unparsable text would be lost. Returns true only when the
// new text was written.
bool store(LoadedFile& f) {
    if (!f.writable) {
        QB_LOG_ERROR(store_log(), "settings file {} not rewritten: it could not be read", f.path);
        return false;
    }
    if (is_marked_read_only(f.path)) {
        QB_LOG_ERROR(store_log(), "settings file {} is read-only; change not saved", f.path);
        return false;
    }
    std::error_code ec;
    const fs::path dir = fs::path(f.path).parent_path();
    if (!dir.empty()) fs::create_directories(dir, ec);
    if (f.unparsable) {
        const std::string backup = backup_name(f.path);
        // The copy is as private as the file it keeps.
        struct stat st {};
        // The mask drops the file type bits: st_mode 0100600 gives 0600. If stat fails, the copy
        // gets 0644.
        const mode_t bits = ::stat(f.path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        if (const std::string err = write_settings(backup, f.original, FileMode::exactly(bits)); !err.empty()) {
            QB_LOG_ERROR(store_log(), "cannot keep a copy of unreadable {} ({}); not rewriting it", f.path, err);
            warn_operator(fmt::format("settings file {} cannot be parsed ({}); defaults are used and it is left "
                                      "as it is, since no copy could be kept ({})",
                                      f.path, f.parse_error, err));
            return false;
        }
        QB_LOG_WARN(store_log(), "unreadable settings file {} kept as {}", f.path, backup);
        warn_operator(fmt::format("settings file {} cannot be parsed ({}); defaults are used in its place, the old "
                                  "file is kept as {}",
                                  f.path, f.parse_error, backup));
        f.unparsable = false;
        f.original.clear();
    }
    if (const std::string err = write_settings(f.path, f.doc.serialize()); !err.empty()) {
        QB_LOG_ERROR(store_log(), "settings not saved: {}", err);
        return false;
    }
    return true;
}

// Callers get nullopt instead of an exception when the path cannot be resolved; a read then
// returns its default and a save returns false.
std::optional<std::string> settings_file(std::string_view chip, std::string_view name) {
    try {
        return tool_path(chip).file_for(name);
    } catch (const std::exception& e) {
        QB_LOG_ERROR(store_log(), "settings of chip \"{}\", panel \"{}\": {}", chip, name, e.what());
        return std::nullopt;
    }
}

// Refuses names that would upset the line format. A key "a=b" would be written as "a=b = 1" and
// read back as key "a" with value "b = 1"; a leading '#' or ';' would turn the line into a
// comment, and trim() would strip blanks around a key.
bool valid_name(std::string_view s, bool is_key) {
    if (s.empty() || s.find_first_of("\r\n") != std::string_view::npos) return false;
    if (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t') return false;
    if (is_key)
        return s.find_first_of("=:") == std::string_view::npos && s.front() != '#' && s.front() != ';' &&
               s.front() != '[';
    return s.find(']') == std::string_view::npos;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
    // from_chars takes '-' but not '+', so one '+' is removed: "+12" gives 12.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    if (s.empty() || s.front() == '+') return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // Both tests are needed: ec catches overflow and text without digits, and end catches
    // leftovers, as in "0x10", where base 10 reads 0 and stops at 'x'.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_float(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // from_chars also reads "inf" and "nan", so isfinite() is needed to refuse them. "1,5" is
    // refused because reading stops at the comma.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<bool> parse_bool(std::string_view s) {
    const std::string l = ascii_lower_copy(s);
    if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
    if (l == "0" || l == "no" || l == "false" || l == "off") return false;
    return std::nullopt;
}

// The alternative returned must match `type`: the typed getters call std::get on it, which throws
// on a mismatch, and they wrap their defaults in the same type. nullopt means the text does not
// fit.
std::optional<ConfValue> convert(std::string_view text, ValueType type) {
    switch (type) {
        case ValueType::Text:
            return ConfValue(std::string(text));
        case ValueType::Integer:
            if (auto v = parse_int(text)) return ConfValue(*v);
            return std::nullopt;
        case ValueType::Boolean:
            if (auto v = parse_bool(text)) return ConfValue(*v);
            return std::nullopt;
        case ValueType::Float:
            if (auto v = parse_float(text)) return ConfValue(*v);
            return std::nullopt;
    }
    return std::nullopt;
}

std::string_view type_name(ValueType t) {
    switch (t) {
        case ValueType::Integer:
            return "integer";
        case ValueType::Text:
            return "text";
        case ValueType::Boolean:
            return "boolean";
        case ValueType::Float:
            return "floating-point";
    }
    return "?";
}

// Values are single lines in the file; a line break would split the setting.
std::string single_line(std::string text, std::string_view key) {
    if (text.find_first_of("\r\n") == std::string::npos) return text;
    QB_LOG_WARN(store_log(), "value of {} holds a line break; stored with blanks in its place", key);
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

} // namespace

void set_settings_warning_handler(SettingsWarningHandler handler) {
    std::lock_guard guard(warning_mutex());
    warning_handler() = std::move(handler);
}

// Must stay in step with convert(): "True" and "False" read back because parse_bool lowers its
// text first.
std::string to_conf_text(const ConfValue& v) {
    struct Visitor {
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(double d) const {
            char buf[64];
            // Gives the shortest text that reads back as the same double: 2.0 gives "2" and then
            // "2.0", while 1e30 gives "1e+30" and stays so. No terminator is written, hence the
            // string built from a range.
            const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
            std::string s(buf, ec == std::errc() ? end : buf);
            // A whole number keeps its point, so it reads back as a float.
            if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
            return s;
        }
    };
    return std::visit(Visitor{}, v);
}

// A valid stored value returns before any write. Once the file has been loaded, a missing or unfit
// value leads to a store of the default: "12x" read as an integer with default 5 is replaced by 5.
ConfValue conf_get_value(std::string_view section, std::string_view option, const ConfValue& def, ValueType type,
                         std::string_view chip, std::string_view name) {
    std::lock_guard lock(store_mutex());
    if (!valid_name(section, false) || !valid_name(option, true)) {
        QB_LOG_ERROR(store_log(), "invalid setting name [{}] {}; using the default", section, option);
        return def;
    }
    const auto path = settings_file(chip, name);
    if (!path) return def;
    LoadedFile f = load(*path);
    if (const auto text = f.doc.get(section, option)) {
        if (auto v = convert(*text, type)) return *v;
        QB_LOG_WARN(store_log(), "{} [{}] {} = \"{}\" is not a valid {} value; replaced by the default \"{}\"", *path,
                    section, ascii_lower_copy(option), *text, type_name(type), to_conf_text(def));
    }
    f.doc.set(section, option, single_line(to_conf_text(def), option));
    // The result is ignored: the caller gets the default whether or not it could be saved.
    store(f);
    return def;
}

std::int64_t conf_get_int(std::string_view section, std::string_view option, std::int64_t def, std::string_view chip,
                          std::string_view name) {
    const ConfValue v = conf_get_value(section, option, ConfValue(def), ValueType::Integer, chip, name);
    return std::get<std::int64_t>(v);
}

std::string conf_get_text(std::string_view section, std::string_view option, std::string_view def,
                          std::string_view chip, std::string_view name) {
    // Any stored text is valid for this type, so "key =" returns an empty string rather than the
    // default.
    const ConfValue v = conf_get_value(section, option, ConfValue(std::string(def)), ValueType::Text, chip, name);
    return std::get<std::string>(v);
}

bool conf_get_bool(std::string_view section, std::string_view option, bool def, std::string_view chip,
                   std::string_view name) {
    const ConfValue v = conf_get_value(section, option, ConfValue(def), ValueType::Boolean, chip, name);
    return std::get<bool>(v);
}

double conf_get_float(std::string_view section, std::string_view option, double def, std::string_view chip,
                      std::string_view name) {
    const ConfValue v = conf_get_value(section, option, ConfValue(def), ValueType::Float, chip, name);
    return std::get<double>(v);
}

bool conf_save_param(std::string_view chip, std::string_view name, std::string_view section, const ParamDict& params) {
    std::lock_guard lock(store_mutex());
    if (!valid_name(section, false)) {
        QB_LOG_ERROR(store_log(), "invalid section name [{}]; nothing saved", section);
        return false;
    }
    const auto path = settings_file(chip, name);
    if (!path) return false;
    LoadedFile f = load(*path);
    bool all_valid = true;
    // Done before the loop so that an empty `params` still creates the section.
    f.doc.add_section(section);
    for (const auto& [key, value] : params) {
        if (!valid_name(key, true)) {
            QB_LOG_ERROR(store_log(), "invalid key \"{}\" in [{}] of {}; not saved", key, section, *path);
            all_valid = false;
            continue;
        }
        f.doc.set(section, key, single_line(to_conf_text(value), key));
    }
    // store() stands first so that the valid keys are still saved when another was refused; the
    // call then returns false all the same.
    return store(f) && all_valid;
}

} // namespace quorben::config
