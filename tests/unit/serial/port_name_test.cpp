/*
 * Checks how a port name becomes either a transport or a typed refusal, and the arithmetic behind
 * write deadlines. Names with the rfc2217 scheme are split into host and TCP port, while paths are
 * opened as local devices. open_transport reports failure by throwing PortError, and the tests
 * compare its kind, which callers can act on, as well as its text. The tests share no state and
 * need no serial hardware.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "link/serial/rfc2217_transport.h"
#include "link/serial/timing.h"
#include "link/serial/transport.h"
#include "serial_test_helpers.h"

namespace zantool::serial {
namespace {

// The scheme is matched without regard to case. Brackets around an IPv6 address are removed from
// the host, and 1 and 65535 are the ends of the accepted port range.
TEST(PortName, Rfc2217NamesParse) {
    struct Case {
        std::string name;
        std::string host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"rfc2217://127.0.0.1:4000", "127.0.0.1", 4000},
        {"RFC2217://localhost:1", "localhost", 1},
        {"rfc2217://[::1]:65535", "::1", 65535},
        {"rfc2217://bench-pi.local:2217", "bench-pi.local", 2217},
    };
    for (const Case& c : cases) {
        const Rfc2217Address address = parse_rfc2217_name(c.name);
        EXPECT_EQ(address.host, c.host) << c.name;
        EXPECT_EQ(address.port, c.port) << c.name;
    }
}

// The port must be a whole decimal number from 1 to 65535 with nothing after it. An IPv6 address
// without brackets is refused, since "::1:400" does not show where the address ends.
TEST(PortName, BadNamesAreRefusedWithTheNameInTheMessage) {
    const std::string names[] = {
        "rfc2217://host",       "rfc2217://host:",     "rfc2217://:4000",    "rfc2217://host:0",
        "rfc2217://host:65536", "rfc2217://host:12ab", "rfc2217://::1:400",  "rfc2217://[::1]400",
        "rfc2217://h/x:4000",   "rfc2217://h:-1",      "socket://host:4000", "",
    };
    for (const std::string& name : names) {
        try {
            (void)open_transport(name, 115200);
            ADD_FAILURE() << "opened " << name;
        } catch (const PortError& e) {
            EXPECT_EQ(e.kind(), PortErrorKind::BadName) << name << ": " << e.what();
            EXPECT_EQ(e.port(), name);
            if (!name.empty()) {
                EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            }
        }
    }
}

TEST(PortName, MissingOrWrongLocalPathsGiveTheirKind) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("zantool-serial-names-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "plain-file";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is opened as a port.
    std::ofstream(file) << "not a tty";
    struct Case {
        std::string path;
        PortErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {"/dev/ttyNOSUCHPORT0", PortErrorKind::NotFound, "not found"},
        {file.string(), PortErrorKind::BadName, "not a serial port"},
        {"/dev/null", PortErrorKind::BadName, "not a serial port"},
    };
    for (const Case& c : cases) {
        try {
            (void)open_transport(c.path, 115200);
            ADD_FAILURE() << "opened " << c.path;
        } catch (const PortError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.path << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}

// A refused TCP connection gets the same kind as a missing device path, so callers can treat both
// as an absent port.
TEST(PortName, NothingListeningIsNotFound) {
    const std::uint16_t port = test::free_tcp_port();
    const std::string name = "rfc2217://127.0.0.1:" + std::to_string(port);
    try {
        (void)open_transport(name, 115200);
        FAIL() << "connected to a closed port";
    } catch (const PortError& e) {
        EXPECT_EQ(e.kind(), PortErrorKind::NotFound) << e.what();
        EXPECT_NE(std::string(e.what()).find("nothing listens"), std::string::npos) << e.what();
    }
}

// A byte counts as ten bits on the wire, and the time is rounded up: 16384 bytes at 921600 take
// 177.8 ms and give 178. A rate of 0 is counted as 1, so 100 bytes give 1000 s and there is no
// division by zero.
TEST(PortTiming, BudgetsFollowBaudAndByteCount) {
    struct Case {
        std::size_t bytes;
        std::uint32_t baud;
        long wire_ms;
    };
    const Case cases[] = {
        {0, 115200, 0}, {1, 115200, 1}, {11520, 115200, 1000}, {16384, 921600, 178}, {100, 0, 1000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wire_time(c.bytes, c.baud).count(), c.wire_ms) << c.bytes << " @ " << c.baud;
        // Because of the margin, even a write of zero bytes gets a budget above its wire time of
        // zero.
        EXPECT_EQ(write_budget(c.bytes, c.baud), wire_time(c.bytes, c.baud) * 2 + WRITE_MARGIN);
    }
}

// The machine may have no ports at all, in which case the loop body does not run and the test only
// shows that listing does not throw.
TEST(PortList, ListsWithoutFailing) {
    for (const PortInfo& info : list_ports()) {
        EXPECT_FALSE(info.device.empty());
        EXPECT_GE(info.usb_vid, -1);
    }
}

} // namespace
} // namespace zantool::serial
