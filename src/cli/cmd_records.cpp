// quorben-cli records: the line's figures, from the line database or from
// this station's own CSV record and journal, and a CSV export of the records.
#include "cli/command_registry.h"
#include "cli/common_options.h"
#include "cli/exit_codes.h"
#include "cli/output.h"
#include "config/file_io.h"
#include "engine/mac_record.h"
#include "records/journal.h"
#include "records/line_report.h"
#include "records/pg_store.h"
#include "records/record_settings.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>

namespace quorben::cli {
namespace {

// CLI11 writes these fields while it parses, so the object has to outlive setup_records. An empty
// string means that the option was left out, which the required chip cannot be.
struct RecordsOptions {
    std::string chip;
    std::string workdir;
    std::string database; // overrides the setting
    bool station = false;
    std::string csv;
};

// Bad options, settings or unreadable station files become BadInput and end with status 2, while a
// StoreError from reading the database ends with status 1. Other exceptions leave this function
// and are caught in main.
int run_records(const RecordsOptions& o) {
    try {
        const std::string chip = resolve_chip(o.chip);
        // Has to come before the settings are read, because it changes the process's current
        // folder; a relative --csv path is resolved against that folder too.
        enter_workdir(o.workdir, false);
        records::LineRecordSettings settings;
        try {
            settings = records::read_line_record_settings(chip);
            // An empty --database leaves the setting as it is, so it does not switch the database
            // off; --station does.
            if (!o.database.empty()) settings.database = o.database;
        } catch (const std::invalid_argument& e) {
            throw BadInput(e.what());
        }
        std::vector<records::StoredRecord> found;
        std::string source;
        // With no database named by option or setting, the station's own files are the source even
        // without --station.
        if (o.station || settings.database.empty()) {
            try {
                found = records::station_records(std::string(engine::kMacRecordPath),
                                                 std::string(records::kJournalPath), settings.station);
            } catch (const config::FileError& e) {
                throw BadInput(e.what());
            }
            source =
                fmt::format("station {}: {} and {}", settings.station, engine::kMacRecordPath, records::kJournalPath);
        } else {
            std::string conninfo;
            try {
                // A value that cannot be turned into a connection string is wrong input, status 2,
                // unlike a failed read below, status 1.
                conninfo = records::connection_string(settings.database);
            } catch (const std::invalid_argument& e) {
                throw BadInput(e.what());
            }
            records::PgStore store(conninfo);
            try {
                found = store.all_records();
            } catch (const records::StoreError& e) {
                // The station's files do not step in here: they cover a single station, so the
                // user has to ask for them.
                error_line(e.what());
                error_line("--station reads this station's CSV record and journal instead");
                return kExitJobFailed;
            }
            source = "the line database";
        }
        if (!o.csv.empty()) {
            const std::string text = records::records_csv(found);
            // Returns before the source line and the figures, so standard output holds the CSV
            // alone and can be piped.
            if (o.csv == "-") {
                report_raw(text);
                return kExitOk;
            }
            try {
                // Written before the figures are printed, so a file that cannot be replaced ends
                // the command without any.
                config::replace_file(o.csv, text, config::FileMode::keep_or(0644));
            } catch (const config::FileError& e) {
                throw BadInput(e.what());
            }
        }
        report_line("from " + source);
        report_raw(records::figures_text(records::line_figures(found)));
        return kExitOk;
    } catch (const BadInput& e) {
        return report_bad_input(e, false);
    }
}

CommandRunner setup_records(CLI::App& app) {
    auto opts = std::make_shared<RecordsOptions>();
    CLI::App* cmd = app.add_subcommand(
        "records", "The line's figures: yield per station and per hour, chips per hour, failures by message");
    add_chip_option(*cmd, opts->chip);
    add_workdir_option(*cmd, opts->workdir);
    cmd->add_option("--database", opts->database,
                    "PostgreSQL service name or connection string (default: the [LINE_RECORD] database setting of "
                    "utility.conf); never a password");
    cmd->add_flag("--station", opts->station, "This station's CSV record and journal instead of the line database");
    cmd->add_option("--csv", opts->csv,
                    "Also write every record to this CSV file ('-': only the CSV, on standard output)");
    // The runner holds a share of opts, which keeps the fields bound to CLI11 alive through
    // parsing and the run.
    return [opts] { return run_records(*opts); };
}

} // namespace
// The identifier becomes the string "records" and must equal the name given to add_subcommand,
// because main looks the sub-command up by it.
QUORBEN_CLI_COMMAND(records, setup_records);
} // namespace quorben::cli
