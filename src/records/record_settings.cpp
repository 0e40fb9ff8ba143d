/*
 * Reads one chip model's line record settings, fills an empty station name from the computer's
 * name, and parses a database setting once so that an unusable one throws here.
 */
#include "records/record_settings.h"

#include "config/param_save_load.h"
#include "records/pg_store.h"

#ifdef _WIN32
#include <cstdlib>
#else
#include <unistd.h>
#endif

#include <array>

namespace quorben::records {

std::string host_name() {
#ifdef _WIN32
    const char* name = std::getenv("COMPUTERNAME");
    return name != nullptr && *name != '\0' ? name : "station";
#else
    std::array<char, 256> buf{};
    // One byte is held back from gethostname, so the zeroed buffer stays terminated even when a
    // long name is cut.
    if (gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "station";
    return buf.data();
#endif
}

LineRecordSettings read_line_record_settings(std::string_view chip) {
    LineRecordSettings s;
    s.database = config::conf_get_text(kSettingsSection, "database", "", chip, "utility");
    s.station = config::conf_get_text(kSettingsSection, "station", "", chip, "utility");
    s.pass_while_journaled = config::conf_get_bool(kSettingsSection, "pass_while_journaled", true, chip, "utility");
    // Done after the read, so the host name is not handed over as a default.
    if (s.station.empty()) s.station = host_name();
    // Refused here, before a job runs, rather than at the first record.
    if (!s.database.empty()) (void)connection_string(s.database);
    return s;
}

} // namespace quorben::records
