/*
 * Gives the tests their PostgreSQL databases by running SQL through libpq and a shell script
 * through bash. A server's connection string is the first line of an info file, and everything
 * else is built on that string. TestDatabase creates a database through it, then points its own
 * connection string at the new database, so later queries go there while the final drop goes back
 * to the server's. PrivateServer has the script start a server first and reads the file
 * afterwards.
 */
#include "pg_test_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace quorben::test {

namespace {

std::string read_first_line(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::string line;
    std::getline(f, line);
    return line;
}

// Everything from "dbname=" on is cut, so settings that must survive have to stand before it:
// "host=/s dbname=postgres" with t_1_2 becomes "host=/s  dbname=t_1_2".
std::string with_dbname(const std::string& server, const std::string& db) {
    const auto at = server.find("dbname=");
    return (at == std::string::npos ? server : server.substr(0, at)) + " dbname=" + db;
}

} // namespace

std::string fixture_server() {
    const std::string info = read_first_line(QUORBEN_PG_INFO);
    if (info.empty())
        ADD_FAILURE() << "no test database server: run the test through ctest (its fixture starts one), or "
                      << QUORBEN_PG_SCRIPT << " start " << QUORBEN_PG_INFO;
    return info;
}

std::vector<std::vector<std::string>> sql(const std::string& conninfo, const std::string& query) {
    const std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(conninfo.c_str()), &PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
    const std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), query.c_str()), &PQclear);
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(query + ": " + PQresultErrorMessage(r.get()));
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::vector<std::string> row;
        for (int k = 0; k < PQnfields(r.get()); ++k)
            row.emplace_back(PQgetisnull(r.get(), i, k) ? "NULL" : PQgetvalue(r.get(), i, k));
        rows.push_back(std::move(row));
    }
    return rows;
}

TestDatabase::TestDatabase(const std::string& server) : server_(server) {
    std::random_device rd;
    // The process id keeps parallel test processes apart, the random part keeps databases of one
    // process apart.
    name_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
    sql(server_, "CREATE DATABASE " + name_);
    conninfo_ = with_dbname(server_, name_);
}

TestDatabase::~TestDatabase() {
    try {
        // FORCE ends sessions still open on the database, which would otherwise make the drop
        // fail.
        sql(server_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
        // The fixture's cleanup removes the whole server.
    }
}

long long TestDatabase::count(const std::string& query) const {
    const auto r = rows(query);
    // -1 means no row came back, which a real count of 0 can't be mistaken for. A NULL arrives as
    // the text "NULL" and makes stoll throw.
    return r.empty() ? -1 : std::stoll(r[0][0]);
}

PrivateServer::PrivateServer() {
    char tmpl[] = "/tmp/quorben-pg-info-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    info_ = tmpl;
    // mkstemp served only to reserve a unique name. With the empty file gone, a first line read
    // after the start can only come from the script.
    std::filesystem::remove(info_);
    run("start '" + info_.string() + "' " + std::to_string(::getpid()));
    conninfo_ = read_first_line(info_);
    if (conninfo_.empty()) throw std::runtime_error("the private database server did not start");
}

PrivateServer::~PrivateServer() {
    try {
        run("stop '" + info_.string() + "'");
    } catch (const std::exception&) {
        // Its watcher removes it once this process is gone.
    }
}

void PrivateServer::pause() { run("pause '" + info_.string() + "'"); }
void PrivateServer::resume() { run("resume '" + info_.string() + "'"); }

void PrivateServer::run(const std::string& command) const {
    const std::string line = std::string("bash '") + QUORBEN_PG_SCRIPT + "' " + command;
    // Any status but 0 throws, including the -1 for a shell that could not be launched, so the
    // destructor has to catch.
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

} // namespace quorben::test
