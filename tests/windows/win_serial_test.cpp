// The COM-port transport through a real port: scripts/windows/test.sh links
// COM1 to a pseudo-terminal whose other side sends every byte back, and
// names the port in QUORBEN_TEST_COM.
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/serial/transport.h"

using namespace zantool::serial;

namespace {

// An unset variable becomes an empty string, which the tests take as the sign to skip; building a
// std::string from a null pointer would be undefined.
std::string test_port() {
    const char* port = std::getenv("QUORBEN_TEST_COM");
    return port != nullptr ? port : "";
}

class WinSerial : public ::testing::Test {
protected:
    // A skip raised in SetUp() also keeps the test body from running, so the bodies can open port_
    // without checking it.
    void SetUp() override {
        port_ = test_port();
        if (port_.empty()) GTEST_SKIP() << "QUORBEN_TEST_COM names no echoing port";
    }
    std::string port_;
};

// Since 7 is odd, 256 bytes in a row hold each value once, and i / 256 shifts the next run by one:
// v[0] is 0 and v[256] is 1. A lost or repeated run of 256 bytes therefore shows up in the
// comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
    return v;
}

} // namespace

TEST_F(WinSerial, BytesComeBackWholeAtEachRate) {
    const auto port = open_transport(port_, 115200);
    // The rate changes on one open port, so a change must also leave the port usable. At 115200
    // and ten bits a byte, 4096 bytes take about 0.36 s, far below the 10 s limit.
    for (const std::uint32_t baud : {115200u, 460800u, 921600u, 2000000u}) {
        port->set_baud(baud);
        EXPECT_EQ(port->baud(), baud);
        const std::vector<std::uint8_t> sent = pattern(4096);
        port->write(sent);
        port->flush_output();
        std::vector<std::uint8_t> got(sent.size());
        const ReadResult r = port->read_exact(got, Millis{10000});
        // Stops here on a short read, where comparing the half-filled buffer would only add noise.
        ASSERT_EQ(r.count, sent.size()) << "at " << baud;
        EXPECT_EQ(got, sent) << "at " << baud;
    }
}

TEST_F(WinSerial, SilenceIsATimeOutNotAnError) {
    const auto port = open_transport(port_, 115200);
    std::uint8_t buf[16];
    const ReadResult r = port->read_some(buf, Millis{300});
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.stop, ReadStop::Timeout);
}

// A pseudo-terminal has no modem lines: the levels are recorded and the
// port goes on working; a baud change keeps them.
TEST_F(WinSerial, ModemLinesAreRecordedWhereTheDriverRefusesThem) {
    const auto port = open_transport(port_, 115200);
    port->set_dtr(false);
    port->set_rts(true);
    port->set_baud(230400);
    EXPECT_FALSE(port->dtr());
    EXPECT_TRUE(port->rts());
    // Sent after the line and rate changes to show that data still passes both ways.
    const std::uint8_t ping[] = {0x55, 0xAA};
    port->write(ping);
    std::uint8_t back[2] = {};
    EXPECT_EQ(port->read_exact(back, Millis{5000}).count, 2u);
}

TEST_F(WinSerial, DiscardDropsWhatHasArrived) {
    const auto port = open_transport(port_, 115200);
    const std::vector<std::uint8_t> sent = pattern(64);
    port->write(sent);
    // Wait until the echo has arrived, then drop it.
    std::uint8_t first = 0;
    // One byte back proves that the echo has begun, which leaves at most 63 of the 64 to discard.
    ASSERT_EQ(port->read_exact(std::span(&first, 1), Millis{5000}).count, 1u);
    port->discard_input();
    std::uint8_t buf[64];
    std::size_t left = 0;
    // Counts what still arrives until 300 ms pass in silence.
    while (true) {
        const ReadResult r = port->read_some(buf, Millis{300});
        if (r.stop == ReadStop::Timeout) break;
        left += r.count;
    }
    // Part of the echo may still be under way when the discard runs, so the test asks for fewer
    // than 63 bytes, not for none.
    EXPECT_LT(left, sent.size() - 1) << "the discarded bytes came back";
}

TEST_F(WinSerial, APortInUseIsBusyAndAMissingOneNotFound) {
    const auto port = open_transport(port_, 115200);
    // The first handle stays open in port for this whole block; that is what makes the second open
    // collide.
    try {
        (void)open_transport(port_, 115200);
        ADD_FAILURE() << "a second open succeeded";
    } catch (const PortError& e) {
        EXPECT_EQ(e.kind(), PortErrorKind::Busy) << e.what();
    }
    try {
        (void)open_transport("COM231", 115200);
        ADD_FAILURE() << "COM231 opened";
    } catch (const PortError& e) {
        EXPECT_EQ(e.kind(), PortErrorKind::NotFound) << e.what();
    }
}

TEST(WinPortList, NamesTheLinkedPort) {
    const std::string port = test_port();
    if (port.empty()) GTEST_SKIP() << "QUORBEN_TEST_COM names no port";
    bool found = false;
    // The found || part keeps an earlier match when later ports differ.
    for (const PortInfo& p : list_ports()) found = found || p.device == port;
    EXPECT_TRUE(found) << port << " is not in the port list";
}

// An adapter pulled out mid-job: the script removes the pseudo-terminal once
// the file named by QUORBEN_TEST_VANISH exists. That is Gone, never a
// string of time-outs.
TEST(WinSerialVanish, APulledPortIsGone) {
    const std::string port = test_port();
    const char* signal_file = std::getenv("QUORBEN_TEST_VANISH");
    if (port.empty() || signal_file == nullptr) GTEST_SKIP() << "run by scripts/windows/test.sh";
    const auto transport = open_transport(port, 115200);
    // Created after the port is open, because the file's existence is the cue to remove the port.
    // Its content does not matter.
    std::FILE* f = std::fopen(signal_file, "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::uint8_t buf[64];
    // Reads that time out before the removal takes effect are accepted; 100 reads of 200 ms bound
    // the wait at 20 s.
    for (int i = 0; i < 100; ++i) {
        try {
            (void)transport->read_some(buf, Millis{200});
        } catch (const PortError& e) {
            EXPECT_EQ(e.kind(), PortErrorKind::Gone) << e.what();
            return;
        }
    }
    ADD_FAILURE() << "20 s of reads from a removed port, and no error";
}
