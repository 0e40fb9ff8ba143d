// The RFC 2217 client through ser2net, which exports a pseudo-terminal whose
// master side the test holds. ser2net runs the example configuration we ship
// (packaging/ser2net/ser2net.yaml): its first station, moved onto the
// pseudo-terminal and a free port on the loopback address.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "link/serial/timing.h"
#include "link/serial/transport.h"
#include "serial_test_helpers.h"

namespace zantool::serial {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
// An upper limit for waiting, not a pause: the polling loops return as soon as their condition
// holds.
constexpr milliseconds kGenerous{5000};

// The example up to its second connection, with the first station's device
// and listening port replaced. An edit that moves those texts fails here
// rather than leaving the test on a configuration nobody ships.
std::string first_station_on(const std::string& device, std::uint16_t port) {
    // If the file cannot be opened, config stays empty and the search for a connection below
    // reports it.
    std::ifstream in(QUORBEN_SER2NET_EXAMPLE);
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    // Replaces the first occurrence only. A text that is not found is recorded as a failure and
    // config is left as it was.
    const auto replace = [&config](const std::string& from, const std::string& to) {
        const auto at = config.find(from);
        if (at == std::string::npos) {
            ADD_FAILURE() << "the ser2net example no longer holds '" << from << "'";
            return;
        }
        config.replace(at, from.size(), to);
    };
    // The leading newline ties the match to the start of a line. With no match at all, first + 1
    // wraps to 0 and the second search also finds nothing, which the check below then handles.
    const auto first = config.find("\nconnection:");
    const auto second = config.find("\nconnection:", first + 1);
    if (first == std::string::npos) {
        ADD_FAILURE() << "no connection in " << QUORBEN_SER2NET_EXAMPLE;
        return config;
    }
    // The + 1 keeps the newline that ends the first station and drops what follows it.
    config.resize(second == std::string::npos ? config.size() : second + 1);
    replace("tcp,3007", "tcp,127.0.0.1," + std::to_string(port));
    // The trailing comma is part of the match, so the line options behind the device name stay as
    // shipped.
    replace("serialdev,/dev/quorben/station-07,", "serialdev," + device + ",");
    return config;
}

class Ser2net : public ::testing::Test {
protected:
    // The pseudo-terminal and the port must exist before the configuration is written, and the
    // configuration before ser2net starts.
    void SetUp() override {
        const std::string ser2net = test::find_program("ser2net");
        if (ser2net.empty()) {
            GTEST_SKIP() << "ser2net is not installed (Debian package 'ser2net')";
        }
        dir_ = std::filesystem::temp_directory_path() / ("zantool-ser2net-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        pty_ = std::make_unique<test::PtyPair>();
        port_ = test::free_tcp_port();
        const auto config = dir_ / "ser2net.yaml";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // ser2net reads it.
        std::ofstream(config) << first_station_on(pty_->path(), port_);
        log_ = (dir_ / "ser2net.log").string();
        // -n and -d keep ser2net in the foreground, so the child held here is the server itself
        // and stopping it ends the service. -u turns off UUCP lock files.
        ser2net_ = std::make_unique<test::ChildProcess>(
            ser2net, std::vector<std::string>{"-n", "-d", "-u", "-c", config.string()}, log_);
        url_ = "rfc2217://127.0.0.1:" + std::to_string(port_);
    }

    // Runs after a skipped SetUp too, when dir_ is still empty. The server is stopped first,
    // because its log lies in the folder being removed.
    void TearDown() override {
        ser2net_.reset();
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    // ser2net needs a moment to listen after it starts.
    std::unique_ptr<Transport> open_when_ready(std::uint32_t baud) {
        const auto end = Clock::now() + kGenerous;
        for (;;) {
            try {
                return open_transport(url_, baud);
            } catch (const PortError& e) {
                // Only NotFound counts as not listening yet. Other kinds are passed on at once,
                // and so is NotFound after the deadline.
                if (e.kind() != PortErrorKind::NotFound || Clock::now() > end) {
                    throw;
                }
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    // The new rate travels through ser2net and reaches the terminal some time after set_baud
    // returns, hence the polling.
    bool wait_for_line_speed(std::uint32_t baud) {
        const auto end = Clock::now() + kGenerous;
        while (pty_->line_speed() != baud) {
            if (Clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }

    std::filesystem::path dir_;
    std::unique_ptr<test::PtyPair> pty_;
    std::uint16_t port_ = 0;
    std::string log_;
    std::string url_;
    // Declared last and so destroyed first, which ends the server before the pseudo-terminal it
    // uses goes away.
    std::unique_ptr<test::ChildProcess> ser2net_;
};

TEST_F(Ser2net, BytesAndBaudChangesReachThePseudoTerminal) {
    auto port = open_when_ready(9600);
    EXPECT_TRUE(wait_for_line_speed(9600)) << "line speed " << pty_->line_speed();

    // 74880 and 250000 have no standard termios constant, so they need arbitrary rates to work
    // along the whole path. Neighbouring rates differ, so a wait cannot succeed on the old one.
    for (const std::uint32_t baud : {74880u, 250000u, 230400u}) {
        port->set_baud(baud);
        EXPECT_EQ(port->baud(), baud);
        EXPECT_TRUE(wait_for_line_speed(baud)) << baud << ": line speed " << pty_->line_speed();
    }

    Bytes payload = test::all_byte_values();
    // Telnet, which RFC 2217 builds on, gives 255 a special meaning and treats CR NUL and CR LF as
    // pairs. These bytes show that escaping works in both directions.
    payload.insert(payload.end(), {255, 255, 13, 0, 13, 10});
    port->write(payload);
    port->flush_output();
    EXPECT_EQ(pty_->read_master(payload.size(), static_cast<int>(kGenerous.count())), payload);

    pty_->write_master(payload);
    Bytes got(payload.size());
    EXPECT_EQ(port->read_exact(got, kGenerous).count, payload.size());
    EXPECT_EQ(got, payload);
}

TEST_F(Ser2net, ModemLinesAndPurgeNeverStall) {
    auto port = open_when_ready(115200);
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) {
        port->set_dtr(i % 2 == 0);
        port->set_rts(i % 2 != 0);
    }
    // Twenty line changes in five seconds allow 250 ms each on average.
    EXPECT_LT(Clock::now() - start, kGenerous);

    pty_->write_master(test::bytes_of("stale"));
    Bytes one(1);
    ASSERT_EQ(port->read_exact(one, kGenerous).count, 1u); // the bytes are on their way
    // One byte has been read; the pause lets the remaining four arrive, so that the purge has
    // something to drop.
    std::this_thread::sleep_for(milliseconds(100));
    port->discard_input();
    pty_->write_master(test::bytes_of("fresh"));
    Bytes got(5);
    EXPECT_EQ(port->read_exact(got, kGenerous).count, 5u);
    // Any byte that survived the purge would come first and shift the result.
    EXPECT_EQ(got, test::bytes_of("fresh"));
}

TEST_F(Ser2net, SecondClientIsBusyAndServerEndIsGone) {
    auto port = open_when_ready(115200);
    try {
        (void)open_transport(url_, 115200);
        ADD_FAILURE() << "second client admitted";
    } catch (const PortError& e) {
        EXPECT_EQ(e.kind(), PortErrorKind::Busy) << e.what();
    }

    ser2net_->stop();
    Bytes buf(8);
    const auto start = Clock::now();
    try {
        for (int i = 0; i < 300; ++i) {
            // A read that times out without data is no error, so the loop goes on until the lost
            // connection is noticed. Its 300 rounds could take 30 seconds, but the last check
            // allows five.
            port->read_some(buf, milliseconds(100));
        }
        FAIL() << "no error after ser2net ended";
    } catch (const PortError& e) {
        EXPECT_EQ(e.kind(), PortErrorKind::Gone) << e.what();
    }
    EXPECT_LT(Clock::now() - start, kGenerous);
}

} // namespace
} // namespace zantool::serial
