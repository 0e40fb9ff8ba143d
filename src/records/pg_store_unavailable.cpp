// Builds without the PostgreSQL client (the Windows build, for now): a line
// database setting is refused with the reason, and nothing is ever stored.
#include "records/pg_store.h"

namespace quorben::records {

namespace {
constexpr const char* kNoClient = "this build of the tool has no PostgreSQL client: the line database is not available";
}

std::string connection_string(const std::string& setting) {
    if (setting.empty()) return setting;
    throw std::invalid_argument(kNoClient);
}

struct PgStore::Connection {};

PgStore::PgStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}
PgStore::~PgStore() = default;
void PgStore::drop_connection() {}
int PgStore::upgrade_schema(Connection&) { throw StoreError(kNoClient); }
PgStore::Connection& PgStore::connection() { throw StoreError(kNoClient); }
int PgStore::ensure_schema() { throw StoreError(kNoClient); }
StoreResult PgStore::store(const LineRecord&) { throw StoreError(kNoClient); }
std::vector<StoredRecord> PgStore::all_records() { throw StoreError(kNoClient); }
LineTotals PgStore::line_totals() { throw StoreError(kNoClient); }

} // namespace quorben::records
