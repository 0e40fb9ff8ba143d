// The line database on PostgreSQL (libpq): the schema, made and upgraded by
// the tool under a version table, and one transaction per record.
#pragma once

#include "records/line_record.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorben::records {

// The schema version this tool makes and reads.
inline constexpr int kSchemaVersion = 1;

// The database could not be reached, or refused a step. what() says what,
// in words for the operator.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class StoreResult {
    Stored,        // stored now
    AlreadyStored, // a record of this id was stored before (a replay)
};

struct StoredRecord {
    LineRecord record;
    std::optional<long long> serial; // the line's serial number, when this job recorded its MAC
};

// The whole line at a glance, for the window's line summary.
struct LineTotals {
    long long pass = 0;
    long long fail = 0;
    long long stations = 0; // that have recorded a job
    long long passed_last_hour = 0;
};

// What a database setting means to libpq: a bare name is a service of the
// service file ("service=<name>"), anything else a connection string or URI.
// Throws std::invalid_argument when it does not parse, or when it holds a
// password (that belongs in the password file or the service file).
std::string connection_string(const std::string& setting);

class PgStore {
public:
    // `conninfo` as connection_string() returns it. Connects at the first use.
    explicit PgStore(std::string conninfo);
    ~PgStore();
    PgStore(const PgStore&) = delete;
    PgStore& operator=(const PgStore&) = delete;

    // Stores one record in one transaction: the job, and for a pass with a
    // MAC not yet on record, the MAC with the next serial number of the line.
    // Throws StoreError; the connection is made again at the next call.
    StoreResult store(const LineRecord& record);
    // Every job on record, in the order they were stored.
    std::vector<StoredRecord> all_records();
    // Counted by the database. Throws StoreError.
    LineTotals line_totals();
    // Connects and brings the schema to kSchemaVersion; returns the version
    // the database had when this store connected (0: none). Throws StoreError.
    int ensure_schema();

private:
    struct Connection;
    Connection& connection();
    void drop_connection();
    static int upgrade_schema(Connection& c);

    std::string conninfo_;
    std::unique_ptr<Connection> conn_;
    int schema_found_ = 0;
};

} // namespace quorben::records
