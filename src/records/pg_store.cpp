/*
 * Stores line records in PostgreSQL through libpq and reads them back. The public methods get
 * their connection from connection(), which reuses a live one or opens a new one and brings the
 * schema up to date before anything else runs on it. store() writes the job and, for a new passing
 * MAC, its serial number in one transaction keyed by the record's id, so repeating a store is
 * harmless. On a StoreError these methods drop the connection and rethrow, and the next call
 * connects afresh. One connection is shared without a lock here, so callers must take turns.
 */
#include "records/pg_store.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <array>

namespace quorben::records {

namespace {

// Held for the schema step, so stations starting together make it once.
constexpr std::string_view kSchemaLock = "7715001";

// Step N brings the schema from version N-1 to N; run in one transaction.
constexpr std::array<std::string_view, kSchemaVersion> kSchemaSteps{{
    R"sql(
CREATE TABLE line_counter (
    only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
    last_serial bigint NOT NULL DEFAULT 0
);
INSERT INTO line_counter DEFAULT VALUES;
CREATE TABLE line_jobs (
    record_id uuid PRIMARY KEY,
    stored_order bigserial NOT NULL UNIQUE,
    mac text NOT NULL,
    chip text NOT NULL,
    station text NOT NULL,
    port text NOT NULL,
    port_number integer NOT NULL,
    tool_version text NOT NULL,
    finished_at timestamptz NOT NULL,
    images jsonb NOT NULL,
    combined_crc32 text NOT NULL,
    final_state text NOT NULL,
    passed boolean NOT NULL,
    message text NOT NULL,
    provision text NOT NULL,
    stored_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX line_jobs_finished_at ON line_jobs (finished_at);
CREATE TABLE line_macs (
    mac text PRIMARY KEY CHECK (mac <> ''),
    serial bigint NOT NULL UNIQUE,
    record_id uuid NOT NULL UNIQUE REFERENCES line_jobs (record_id),
    recorded_at timestamptz NOT NULL
);
)sql",
}};

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq ends its messages with a line end, which would break the text they are put into; null
// gives an empty string.
std::string trimmed_error(const char* text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

} // namespace

// Owns the libpq handle. PQfinish is also due for a handle whose connect failed, so the handle is
// put in here before its status is checked.
struct PgStore::Connection {
    PGconn* pg = nullptr;
    ~Connection() {
        if (pg != nullptr) PQfinish(pg);
    }

    // Runs exactly one statement, with parameters sent apart from the SQL, so values need no
    // quoting. They go as text and the server works out their types; a null cannot be passed.
    // `values` points into `params`, which must not change before the call returns.
    Result exec(const std::string& sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const std::string& p : params) values.push_back(p.c_str());
        Result r(PQexecParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                              nullptr, 0));
        // libpq returns a null result when it runs out of memory or cannot send, and then the
        // reason is on the connection, not on the result.
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw StoreError("the line database refused a step: " +
                             trimmed_error(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(pg)));
        return r;
    }
    // Several statements without parameters (the schema steps).
    void exec_script(std::string_view sql) {
        // PQexec takes several statements at once, which PQexecParams refuses. The copy supplies
        // the terminating zero that a string_view does not promise.
        Result r(PQexec(pg, std::string(sql).c_str()));
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw StoreError("the line database refused a step: " +
                             trimmed_error(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(pg)));
    }
    // Rolls back whatever is open; never throws.
    void rollback() noexcept {
        // An idle connection has no open transaction and needs no ROLLBACK. The outcome is
        // ignored, since a broken connection ends its transaction on the server anyway.
        if (pg != nullptr && PQtransactionStatus(pg) != PQTRANS_IDLE) PQclear(PQexec(pg, "ROLLBACK"));
    }
};

std::string connection_string(const std::string& setting) {
    const bool bare = setting.find('=') == std::string::npos && setting.find("://") == std::string::npos;
    std::string conninfo = bare ? "service=" + setting : setting;
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (opts == nullptr) {
        // The message is copied before PQfreemem releases it.
        std::string why = trimmed_error(err);
        PQfreemem(err);
        throw std::invalid_argument("the line database setting \"" + setting + "\" does not parse: " + why);
    }
    bool has_password = false;
    // PQconninfoParse fills in only what the string itself states, so a password from the
    // environment or a service file is not reported here.
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o)
        if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') has_password = true;
    PQconninfoFree(opts);
    if (has_password)
        throw std::invalid_argument("the line database setting holds a password, and a settings file is no place "
                                    "for one: put it in the PostgreSQL password file (~/.pgpass) or the service "
                                    "file (~/.pg_service.conf) and name the service instead");
    return conninfo;
}

PgStore::PgStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}
PgStore::~PgStore() = default;

void PgStore::drop_connection() { conn_.reset(); }

PgStore::Connection& PgStore::connection() {
    // PQstatus reports what libpq last noticed and asks the server nothing. A server lost since
    // then shows up as a failure of the next statement.
    if (conn_ && PQstatus(conn_->pg) == CONNECTION_OK) return *conn_;
    conn_.reset();
    // A job waits for its record: an unreachable server, or one that stops
    // answering, costs seconds, not the job. Settings given in the string win
    // over these (they come later).
    const std::array<const char*, 6> keys{"connect_timeout",  "tcp_user_timeout", "options",
                                          "application_name", "dbname",           nullptr};
    // Connecting is limited to 5 seconds per host address, unacknowledged data to 10000 ms and a
    // statement to 15000 ms. An "options" setting in the string replaces the whole entry here, the
    // statement limit included.
    const std::array<const char*, 6> values{"5",       "10000",           "-c statement_timeout=15000",
                                            "quorben", conninfo_.c_str(), nullptr};
    auto c = std::make_unique<Connection>();
    // The final 1 makes libpq expand "dbname" as a full connection string; with 0, conninfo_ would
    // be taken for the name of a database.
    c->pg = PQconnectdbParams(keys.data(), values.data(), 1);
    if (c->pg == nullptr) throw StoreError("the line database cannot be reached: out of memory");
    if (PQstatus(c->pg) != CONNECTION_OK)
        throw StoreError("the line database cannot be reached: " + trimmed_error(PQerrorMessage(c->pg)));
    // The server's notices ("already exists, skipping") are not the operator's business.
    PQsetNoticeProcessor(
        c->pg, [](void*, const char*) {}, nullptr);
    // Only a connection that was established gets this far; on the throws above, `c` closes the
    // handle and conn_ stays empty.
    conn_ = std::move(c);
    try {
        schema_found_ = upgrade_schema(*conn_);
    } catch (...) {
        // Without this reset, the next call would find a live connection and return it although
        // its schema was never brought up to date.
        conn_.reset();
        throw;
    }
    return *conn_;
}

// Returns the version found when the current connection was made, before any upgrade: 0 for a new
// database. Later calls on the same connection return the same number.
int PgStore::ensure_schema() {
    try {
        connection();
    } catch (const StoreError&) {
        drop_connection();
        throw;
    }
    return schema_found_;
}

// Brings the schema to kSchemaVersion in one transaction and returns the version found. PostgreSQL
// rolls back table changes too, so a failed step leaves the old schema whole.
int PgStore::upgrade_schema(Connection& c) {
    try {
        c.exec("BEGIN");
        // Taken before the version is read, so a second station waits here and then finds the
        // finished schema. The lock ends with the transaction, on COMMIT or ROLLBACK alike.
        c.exec("SELECT pg_advisory_xact_lock(" + std::string(kSchemaLock) + ")");
        c.exec("CREATE TABLE IF NOT EXISTS quorben_schema (version integer NOT NULL)");
        const Result r = c.exec("SELECT max(version) FROM quorben_schema");
        int found = 0;
        // max() over an empty table still gives one row, holding null, so a new database keeps
        // `found` at 0.
        if (PQntuples(r.get()) == 1 && PQgetisnull(r.get(), 0, 0) == 0) found = std::atoi(PQgetvalue(r.get(), 0, 0));
        if (found > kSchemaVersion)
            throw StoreError(fmt::format("the line database has schema version {}, newer than this tool knows ({}): "
                                         "update the tool on this station",
                                         found, kSchemaVersion));
        // Version v is made by entry v - 1: from 0 the loop starts with kSchemaSteps[0]. A step
        // must not commit by itself, or the lock would be released half way. Databases already
        // upgraded do not run a step again, so a change needs a new step.
        for (int v = found + 1; v <= kSchemaVersion; ++v) c.exec_script(kSchemaSteps[static_cast<std::size_t>(v - 1)]);
        if (found < kSchemaVersion) {
            c.exec("DELETE FROM quorben_schema");
            c.exec("INSERT INTO quorben_schema (version) VALUES ($1)", {std::to_string(kSchemaVersion)});
        }
        c.exec("COMMIT");
        return found;
    } catch (...) {
        c.rollback();
        throw;
    }
}

// Returns Stored for a new record and AlreadyStored when its id is in the table; both mean the
// database has it. Failures of the database throw StoreError.
StoreResult PgStore::store(const LineRecord& r) {
    try {
        Connection& c = connection();
        nlohmann::json images = nlohmann::json::array();
        for (const RecordImage& i : r.images)
            images.push_back({{"name", i.name}, {"offset", i.offset}, {"md5", i.md5}});
        try {
            c.exec("BEGIN");
            const Result job = c.exec(
                "INSERT INTO line_jobs (record_id, mac, chip, station, port, port_number, tool_version, finished_at, "
                "images, combined_crc32, final_state, passed, message, provision) VALUES ($1, $2, $3, $4, $5, $6, $7, "
                "$8, $9, $10, $11, $12, $13, $14) ON CONFLICT (record_id) DO NOTHING RETURNING record_id",
                {r.id, r.mac, r.chip, r.station, r.port, std::to_string(r.port_number), r.tool_version, r.time,
                 images.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), r.crc32, r.state,
                 r.passed ? "true" : "false", r.message, r.provision});
            // A conflict on record_id returns no row. The earlier transaction wrote the job and
            // its MAC together, so nothing is left to do for this record.
            if (PQntuples(job.get()) == 0) {
                c.exec("ROLLBACK");
                return StoreResult::AlreadyStored;
            }
            // Failed jobs and jobs without a MAC are kept as jobs but take no serial number.
            if (r.passed && !r.mac.empty()) {
                // The counter's row lock orders every station's MAC step: the
                // check below sees every MAC committed before, and the serial
                // numbers stay dense because a number is taken only with a MAC.
                c.exec("SELECT last_serial FROM line_counter FOR UPDATE");
                // Separate from the locking SELECT so that, at PostgreSQL's default isolation
                // level, it sees what was committed while that one waited. With last_serial 41, a
                // new MAC gets 42 and the counter follows; a MAC already known inserts no row and
                // leaves the counter at 41, while the job itself is still stored.
                const Result mac = c.exec("INSERT INTO line_macs (mac, serial, record_id, recorded_at) "
                                          "SELECT $1, last_serial + 1, $2, $3 FROM line_counter "
                                          "WHERE NOT EXISTS (SELECT 1 FROM line_macs WHERE mac = $1) RETURNING serial",
                                          {r.mac, r.id, r.time});
                if (PQntuples(mac.get()) == 1)
                    c.exec("UPDATE line_counter SET last_serial = $1", {PQgetvalue(mac.get(), 0, 0)});
            }
            // If the connection breaks here, the outcome is unknown to the caller. Storing the
            // same record again settles it: the id is either inserted or found.
            c.exec("COMMIT");
            return StoreResult::Stored;
        } catch (...) {
            // This rollback serves every exception, so one that is not a StoreError leaves the
            // connection usable.
            c.rollback();
            throw;
        }
    } catch (const StoreError&) {
        drop_connection();
        throw;
    }
}

LineTotals PgStore::line_totals() {
    try {
        Connection& c = connection();
        // Aggregates without GROUP BY give one row even for an empty table, so row 0 can be read
        // unchecked. Passes are counted per job, not per chip, and the last hour compares the
        // job's own end time with the server's clock.
        const Result r = c.exec("SELECT count(*) FILTER (WHERE passed), count(*) FILTER (WHERE NOT passed), "
                                "count(DISTINCT station), "
                                "count(*) FILTER (WHERE passed AND finished_at > now() - interval '1 hour') "
                                "FROM line_jobs");
        const auto n = [&](int col) { return std::stoll(PQgetvalue(r.get(), 0, col)); };
        // The order of the columns must match the order of the fields in LineTotals.
        return {n(0), n(1), n(2), n(3)};
    } catch (const StoreError&) {
        drop_connection();
        throw;
    }
}

// Returns the jobs in the order they were stored, with the whole result held in memory. The time
// is written in UTC whatever the session's zone, in the form LineRecord::time uses.
std::vector<StoredRecord> PgStore::all_records() {
    try {
        Connection& c = connection();
        const Result r =
            c.exec("SELECT j.record_id::text, j.mac, j.chip, j.station, j.port, j.port_number, j.tool_version, "
                   "to_char(j.finished_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), j.images::text, "
                   "j.combined_crc32, j.final_state, j.passed, j.message, j.provision, m.serial "
                   "FROM line_jobs j LEFT JOIN line_macs m ON m.record_id = j.record_id ORDER BY j.stored_order");
        std::vector<StoredRecord> out;
        const int rows = PQntuples(r.get());
        out.reserve(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i) {
            // Column numbers follow the SELECT list above, so a column added in the middle shifts
            // the ones after it.
            auto v = [&](int col) { return std::string(PQgetvalue(r.get(), i, col)); };
            StoredRecord s;
            LineRecord& l = s.record;
            l.id = v(0);
            l.mac = v(1);
            l.chip = v(2);
            l.station = v(3);
            l.port = v(4);
            l.port_number = std::atoi(PQgetvalue(r.get(), i, 5));
            l.tool_version = v(6);
            l.time = v(7);
            // Images that are not a JSON array leave the list empty instead of failing the whole
            // read.
            const auto images = nlohmann::json::parse(v(8), nullptr, false);
            if (images.is_array())
                for (const auto& img : images)
                    l.images.push_back({img.value("name", ""), img.value("offset", 0U), img.value("md5", "")});
            l.crc32 = v(9);
            l.state = v(10);
            // Results come as text, where PostgreSQL writes a boolean as "t" or "f".
            l.passed = v(11) == "t";
            l.message = v(12);
            l.provision = v(13);
            // The LEFT JOIN gives null for failed jobs and for repeated passes of a known MAC;
            // record_id is unique in line_macs, so no job appears twice.
            if (PQgetisnull(r.get(), i, 14) == 0) s.serial = std::stoll(v(14));
            out.push_back(std::move(s));
        }
        return out;
    } catch (const StoreError&) {
        drop_connection();
        throw;
    }
}

} // namespace quorben::records
