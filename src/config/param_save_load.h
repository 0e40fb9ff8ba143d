// Per-chip settings: typed reads with a default that is written back, and
// whole-section saves. Files live in ./configure/<chip>/<panel file>.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorben::config {

using ConfValue = std::variant<std::int64_t, std::string, bool, double>;
enum class ValueType { Integer, Text, Boolean, Float };

// Returns the stored value converted to `type`, or `def` after writing it back
// when the section or key is missing. A value that does not convert is left
// in the file as the operator wrote it: `def` is used in its place, and the
// warning handler (below) is told once per process. A setting that holds a
// secret (the settings lock's password, "LOCK" / "LOCK_SETTING_PASSWORD")
// and is found in plain text is replaced by its Argon2id digest as the file
// is read, before anything is written back, and the file is rewritten at
// once; the plain text never reaches a file, and the buffers that held it
// are wiped.
ConfValue conf_get_value(std::string_view section, std::string_view option, const ConfValue& def, ValueType type,
                         std::string_view chip, std::string_view name);

// Typed conveniences over conf_get_value.
std::int64_t conf_get_int(std::string_view section, std::string_view option, std::int64_t def, std::string_view chip,
                          std::string_view name);
std::string conf_get_text(std::string_view section, std::string_view option, std::string_view def,
                          std::string_view chip, std::string_view name);
bool conf_get_bool(std::string_view section, std::string_view option, bool def, std::string_view chip,
                   std::string_view name);
double conf_get_float(std::string_view section, std::string_view option, double def, std::string_view chip,
                      std::string_view name);

using ParamDict = std::vector<std::pair<std::string, ConfValue>>;
// Writes every pair into `section` of the selected file and rewrites it
// atomically; a settings file that is a symbolic link is written through to
// the file it points to, and the link stays. Returns false (and logs) when
// the file cannot be written.
bool conf_save_param(std::string_view chip, std::string_view name, std::string_view section, const ParamDict& params);

// What the last read of the selected file found of a secret setting in plain
// text: nothing, a value now replaced by its digest in the file, or one left
// in the file because it could not be rewritten (read-only).
enum class PlainSecret { None, Replaced, LeftInFile };
PlainSecret conf_plain_secret(std::string_view chip, std::string_view name);

// Called with one line of text when a settings file that could not be parsed
// is replaced by defaults (its bytes kept beside it as "<file>.bad-<time>"),
// when a value does not parse (its default is used), and when a password in
// plain text cannot be replaced by its digest: such a loss may turn MAC
// recording or sector protection off, so a front end shows it. Any thread,
// with the settings locked: the handler must not read or write settings.
// Empty: the log line only.
using SettingsWarningHandler = std::function<void(const std::string&)>;
void set_settings_warning_handler(SettingsWarningHandler handler);

// Text form of a value as stored: integers in decimal, "True"/"False", shortest float, text as is.
std::string to_conf_text(const ConfValue& v);

} // namespace quorben::config
