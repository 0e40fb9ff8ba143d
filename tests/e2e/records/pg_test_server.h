// The PostgreSQL servers of the line-record tests: the one the ctest fixture
// starts (pg_server.sh), shared by the tests, each in a database of its own;
// and a private one that a test stops and starts again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorben::test {

// The fixture server's connection string (of its "postgres" database).
// Fails the test, with how to start the server, when it is not running.
std::string fixture_server();

// Runs SQL on a connection string; rows of text columns (NULL as "NULL").
// Throws std::runtime_error with the server's message.
std::vector<std::vector<std::string>> sql(const std::string& conninfo, const std::string& query);

// A fresh database on a server, dropped at the end of the test.
class TestDatabase {
public:
    explicit TestDatabase(const std::string& server);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;
    const std::string& conninfo() const { return conninfo_; }
    std::vector<std::vector<std::string>> rows(const std::string& query) const { return sql(conninfo_, query); }
    long long count(const std::string& query) const;

private:
    std::string server_;
    std::string name_;
    std::string conninfo_;
};

// A server of the test's own, stopped and removed at the end (and by its
// watcher, should the test process be killed).
class PrivateServer {
public:
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;
    const std::string& conninfo() const { return conninfo_; }
    void pause();  // stopped: connections fail, data kept
    void resume(); // answering again

private:
    void run(const std::string& command) const;
    std::filesystem::path info_;
    std::string conninfo_;
};

} // namespace quorben::test
