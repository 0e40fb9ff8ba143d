// The device backend on a socat pseudo-terminal pair, the kind of port the
// virtual chip and many bench setups offer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "link/serial/line_speed.h"
#include "link/serial/timing.h"
#include "link/serial/transport.h"
#include "serial_test_helpers.h"

namespace zantool::serial {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
// Bounds the wait for socat's links, the exact reads, and the time the hang-up may take to surface
// in the last test.
constexpr milliseconds kGenerous{5000};

// Gives each test its own socat process joining two pseudo-terminals, so bytes written to a_ are
// read from b_ and the reverse.
class SocatPair : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string socat = test::find_program("socat");
        // The skip leaves SetUp with dir_ empty and socat_ null. TearDown still runs after it and
        // has to cope with both.
        if (socat.empty()) {
            GTEST_SKIP() << "socat is not installed (Debian package 'socat')";
        }
        // The process id keeps parallel test processes apart and the counter keeps tests of one
        // process apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("zantool-socat-" + std::to_string(getpid()) + "-" + std::to_string(++counter_));
        std::filesystem::create_directories(dir_);
        a_ = (dir_ / "a").string();
        b_ = (dir_ / "b").string();
        // Without raw, the terminal layer would alter control bytes and line ends in binary data;
        // with echo on, written bytes would come back to their sender.
        socat_ = std::make_unique<test::ChildProcess>(
            socat, std::vector<std::string>{"pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
        // socat makes the links some time after it starts, so opening a port before both exist
        // could fail.
        ASSERT_TRUE(test::wait_for_path(a_, kGenerous) && test::wait_for_path(b_, kGenerous)) << "socat made no ptys";
    }

    void TearDown() override {
        // The child goes before its directory, because the links it made lie in there.
        socat_.reset();
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    static inline int counter_ = 0;
    std::filesystem::path dir_;
    std::string a_;
    std::string b_;
    std::unique_ptr<test::ChildProcess> socat_;
};

TEST_F(SocatPair, BytesCrossThePairBothWays) {
    auto left = open_transport(a_, 115200);
    auto right = open_transport(b_, 115200);
    Bytes payload = test::all_byte_values();
    // The 4000 extra bytes make the payload long enough that read_exact may have to gather it from
    // several reads.
    payload.insert(payload.end(), 4000, 0xA5);

    left->write(payload);
    Bytes got(payload.size());
    EXPECT_EQ(right->read_exact(got, kGenerous).count, payload.size());
    EXPECT_EQ(got, payload);

    right->write(test::bytes_of("pong"));
    Bytes pong(4);
    EXPECT_EQ(left->read_exact(pong, kGenerous).count, 4u);
    EXPECT_EQ(pong, test::bytes_of("pong"));
}

TEST_F(SocatPair, CustomRatesAreAcceptedAndReadBack) {
    auto port = open_transport(a_, 115200);
    // A second descriptor on the same device sees the settings in force (root
    // passes the exclusive flag; other users read it through the port).
    const int probe = ::open(std::filesystem::canonical(a_).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // None of these has a termios speed constant, so each must go through the custom-rate path.
    for (const std::uint32_t baud : {250000u, 74880u, 1234567u}) {
        port->set_baud(baud);
        EXPECT_EQ(port->baud(), baud);
        if (probe >= 0) {
            std::uint32_t actual = 0;
            ASSERT_EQ(get_line_speed(probe, actual), 0);
            EXPECT_EQ(actual, baud);
        }
    }
    if (probe >= 0) {
        ::close(probe);
    }
}

TEST_F(SocatPair, PortInUseIsBusyAndModemLinesAreTolerated) {
    auto port = open_transport(a_, 115200);
    const std::string device = std::filesystem::canonical(a_).string();
    // Trying the link and the resolved device shows that the lock belongs to the device and not to
    // the spelling of its path.
    for (const std::string& name : {a_, device}) {
        try {
            (void)open_transport(name, 115200);
            ADD_FAILURE() << "second open of " << name;
        } catch (const PortError& e) {
            EXPECT_EQ(e.kind(), PortErrorKind::Busy) << e.what();
        }
    }
    // A pseudo-terminal has no modem lines to drive, and the transport must not turn that into an
    // error.
    EXPECT_NO_THROW(port->set_dtr(false));
    EXPECT_NO_THROW(port->set_rts(false));
    EXPECT_NO_THROW(port->flush_output());
}

TEST_F(SocatPair, SocatEndingIsGoneNotAHang) {
    auto port = open_transport(a_, 115200);
    socat_->stop();
    Bytes buf(8);
    const auto start = Clock::now();
    try {
        // Up to 30 s of reading: only the hang-up may end it early.
        for (int i = 0; i < 300; ++i) {
            port->read_some(buf, milliseconds(100));
        }
        FAIL() << "no error after the far end ended";
    } catch (const PortError& e) {
        EXPECT_EQ(e.kind(), PortErrorKind::Gone) << e.what();
    }
    // The loop alone would allow 30 s, so this proves that the hang-up ended it within 5 s.
    EXPECT_LT(Clock::now() - start, kGenerous);
}

} // namespace
} // namespace zantool::serial
