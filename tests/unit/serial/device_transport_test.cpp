// The termios backend against a real pseudo-terminal: the test holds the
// master side and plays the far end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link/serial/device_transport.h"
#include "link/serial/timing.h"
#include "link/serial/transport.h"
#include "serial_test_helpers.h"

namespace zantool::serial {
namespace {

using test::PtyPair;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// An upper bound that means "did not hang". Calls that work return far sooner, so a larger value
// would not slow a passing run.
constexpr milliseconds kGenerous{5000};

// Turns an expected throw into a value, so a test can look at kind and text of the same error.
// Other exception types pass through and fail the test. The fallback has kind Io, which some
// callers expect, so the recorded failure is what keeps a missing error from passing.
template <typename F>
PortError expect_port_error(F&& call) {
    try {
        call();
    } catch (const PortError& e) {
        return e;
    }
    ADD_FAILURE() << "no PortError";
    return PortError(PortErrorKind::Io, "", "none");
}

// Sends each byte value through the terminal in both directions. A line discipline left in its
// default mode would translate carriage returns, act on control characters or echo.
TEST(DeviceTransport, CarriesEveryByteValueBothWaysUnchanged) {
    PtyPair pty;
    auto port = open_transport(pty.path(), 115200);
    EXPECT_TRUE(port->is_open());
    EXPECT_EQ(port->name(), pty.path());

    // Raw mode: no CR/LF mapping, no XON/XOFF, no signals, no echo.
    const Bytes all = test::all_byte_values();
    port->write(all);
    port->flush_output();
    EXPECT_EQ(pty.read_master(all.size(), 2000), all);

    pty.write_master(all);
    Bytes got(all.size());
    const ReadResult result = port->read_exact(got, kGenerous);
    EXPECT_EQ(result.stop, ReadStop::Complete);
    EXPECT_EQ(result.count, all.size());
    EXPECT_EQ(got, all);
    // This comes after the input has been read and the earlier output drained, so anything the
    // master can still read is an echo.
    EXPECT_TRUE(pty.read_master(1, 100).empty()) << "the port echoed input back";
}

// The speed is also read from the pseudo-terminal, so a transport that merely remembers the number
// would fail. 74880 and 250000 have no termios speed constant and need the driver's way of setting
// arbitrary rates.
TEST(DeviceTransport, AnyRateTheDriverTakesIsSetAndReadBack) {
    PtyPair pty;
    auto port = open_transport(pty.path(), 74880);
    EXPECT_EQ(pty.line_speed(), 74880u);
    for (const std::uint32_t baud : {9600u, 115200u, 250000u, 460800u, 921600u, 1500000u, 2000000u, 74880u}) {
        port->set_baud(baud);
        EXPECT_EQ(port->baud(), baud);
        EXPECT_EQ(pty.line_speed(), baud);
    }
    // A rate of zero is refused without touching the current one: the port still reports 74880,
    // the last rate of the loop.
    EXPECT_EQ(expect_port_error([&] { port->set_baud(0); }).kind(), PortErrorKind::Unsupported);
    EXPECT_EQ(port->baud(), 74880u);
}

TEST(DeviceTransport, ReadsStopAtTheirDeadline) {
    PtyPair pty;
    auto port = open_transport(pty.path(), 115200);
    Bytes buf(16);

    const auto start = Clock::now();
    const ReadResult idle = port->read_some(buf, milliseconds(200));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(idle.stop, ReadStop::Timeout);
    EXPECT_EQ(idle.count, 0u);
    // The lower bound leaves 10 ms for timer rounding. It catches a read that gives up early,
    // while the upper bound catches one that overstays.
    EXPECT_GE(waited, milliseconds(190));
    EXPECT_LT(waited, kGenerous);

    // A timeout of zero is a poll: it reports Timeout when nothing is waiting and does not block.
    EXPECT_EQ(port->read_some(buf, milliseconds(0)).stop, ReadStop::Timeout);

    // A short answer is a result: read_exact gives what came and why it stopped.
    pty.write_master(test::bytes_of("abc"));
    // The buffer has room for 16 bytes and three arrive, so the call waits out its 200 ms. Only
    // the first count bytes of the buffer hold data from this read.
    const ReadResult partial = port->read_exact(buf, milliseconds(200));
    EXPECT_EQ(partial.stop, ReadStop::Timeout);
    EXPECT_EQ(partial.count, 3u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), test::bytes_of("abc"));
}

TEST(DeviceTransport, SecondOpenOfAPortInUseIsBusy) {
    PtyPair pty;
    auto first = open_transport(pty.path(), 115200);
    const PortError again = expect_port_error([&] { (void)open_transport(pty.path(), 115200); });
    EXPECT_EQ(again.kind(), PortErrorKind::Busy);
    EXPECT_EQ(std::string(again.what()), "port " + pty.path() + " is busy (in use by another program)");

    // The refused open must leave the first one working and exclusive.
    first->write(test::bytes_of("ok"));
    EXPECT_EQ(pty.read_master(2, 2000), test::bytes_of("ok"));
    first->close();
    // Closing must give up the exclusive claim, or the port would stay busy for the next open.
    EXPECT_NO_THROW(open_transport(pty.path(), 115200));
}

// The claim is made on a plain descriptor, outside the transport. The kernel lets a process with
// CAP_SYS_ADMIN open an exclusive terminal all the same, so in a run as root the refusal has to
// come from the transport checking the flag.
TEST(DeviceTransport, PortHeldExclusivelyByAnotherProgramIsBusy) {
    PtyPair pty;
    const int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
    EXPECT_EQ(expect_port_error([&] { (void)open_transport(pty.path(), 115200); }).kind(), PortErrorKind::Busy);
    // Our refused open must not have cleared the other program's claim.
    int exclusive = 0;
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0);
    ::close(other);
}

// Counts this process's open descriptors. The directory being listed adds one of its own, but it
// does so in each call, so differences between two counts are exact.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Every way an open is refused closes what it opened: a worker that retries
// a busy port for a shift must not run out of descriptors.
TEST(DeviceTransport, RefusedOpensLeaveNoDescriptorBehind) {
    PtyPair pty;
    auto first = open_transport(pty.path(), 115200);
    const std::size_t before = open_descriptors();
    // Repeating makes a leak plain: one lost descriptor per refusal would add 20 to the count for
    // each kind of refusal.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(expect_port_error([&] { (void)open_transport(pty.path(), 115200); }).kind(), PortErrorKind::Busy);
        EXPECT_EQ(expect_port_error([&] { (void)open_transport("/dev/null", 115200); }).kind(), PortErrorKind::BadName);
    }
    // The first port has to be closed before the next loop. While it was open, those attempts
    // would end as busy and not get as far as the bad rate. This is also why the final count is
    // one lower.
    first->close();
    for (int i = 0; i < 20; ++i) (void)expect_port_error([&] { (void)open_transport(pty.path(), 0); });
    EXPECT_EQ(open_descriptors(), before - 1) << "the first port's descriptor is the only one closed";
}

// /dev/tty opened by a process without a controlling terminal answers ENXIO:
// the node is there, no device is behind it. That is not a missing name.
TEST(DeviceTransport, NodeWithoutADeviceBehindItIsNotReportedMissing) {
    // The work is done in a child because setsid would take the terminal away from the whole test
    // process. It also fails for a process group leader, which a freshly forked child is not.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setsid(); // a new session: no controlling terminal
        // Failures recorded in the child would not reach the parent's test run, so the outcome
        // travels as the exit code. 3 stays in place when something other than a PortError is
        // thrown.
        int code = 3;
        try {
            (void)open_transport("/dev/tty", 115200);
            code = 2;
        } catch (const PortError& e) {
            const std::string what = e.what();
            code = e.kind() != PortErrorKind::NotFound && what.find("not found") == std::string::npos &&
                           what.find("no device behind it") != std::string::npos
                       ? 0
                       : 1;
        } catch (...) {}
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported as missing, 2: opened, 3: another error";
}

// A pseudo-terminal has no modem lines, so the levels are kept by the transport alone. DTR and RTS
// are set to opposite levels in each round, which would expose a mix-up of the two.
TEST(DeviceTransport, ModemLinesOnAPseudoTerminalAreRecordedNotFailed) {
    PtyPair pty;
    DeviceTransport port(pty.path(), 115200);
    EXPECT_TRUE(port.dtr());
    EXPECT_TRUE(port.rts());
    for (const bool level : {false, true, false}) {
        EXPECT_NO_THROW(port.set_dtr(level));
        EXPECT_NO_THROW(port.set_rts(!level));
        EXPECT_EQ(port.dtr(), level);
        EXPECT_EQ(port.rts(), !level);
    }
    EXPECT_FALSE(port.modem_lines_supported());
}

TEST(DeviceTransport, DiscardDropsPendingInputOnly) {
    PtyPair pty;
    auto port = open_transport(pty.path(), 115200);
    pty.write_master(test::bytes_of("stale"));
    Bytes one(1);
    // Reading one byte first makes sure the discard has something to drop: "tale" is left over.
    // Discarding before the bytes had arrived would let them turn up afterwards as new input.
    ASSERT_EQ(port->read_exact(one, kGenerous).count, 1u); // the bytes have arrived
    port->discard_input();
    EXPECT_EQ(port->read_some(one, milliseconds(50)).stop, ReadStop::Timeout);
    pty.write_master(test::bytes_of("new"));
    Bytes got(3);
    EXPECT_EQ(port->read_exact(got, kGenerous).count, 3u);
    EXPECT_EQ(got, test::bytes_of("new"));
}

TEST(DeviceTransport, OtherSideClosingIsGoneAfterPendingBytes) {
    PtyPair pty;
    auto port = open_transport(pty.path(), 115200);
    pty.write_master(test::bytes_of("bye"));
    Bytes got(3);
    ASSERT_EQ(port->read_exact(got, kGenerous).count, 3u);
    // The pending bytes are read before the master closes, because a hang-up may throw away what
    // is still queued.
    pty.close_master();

    Bytes buf(8);
    const auto start = Clock::now();
    // The read is allowed 30 s but must end within 5 s: the hang-up itself has to wake it, not the
    // deadline.
    const PortError gone = expect_port_error([&] { port->read_some(buf, milliseconds(30000)); });
    EXPECT_LT(Clock::now() - start, kGenerous);
    EXPECT_EQ(gone.kind(), PortErrorKind::Gone);
    EXPECT_NE(std::string(gone.what()).find("vanished"), std::string::npos) << gone.what();

    struct Step {
        const char* what;
        std::function<void()> call;
    };
    // The loss is lasting. Later calls also report Gone without waiting, even a read with a zero
    // timeout, which on a live port would be a plain Timeout.
    const Step steps[] = {
        {"write", [&] { port->write(test::bytes_of("x")); }},
        {"flush", [&] { port->flush_output(); }},
        {"discard", [&] { port->discard_input(); }},
        {"read", [&] { port->read_some(buf, milliseconds(0)); }},
    };
    for (const Step& step : steps) {
        const auto t0 = Clock::now();
        EXPECT_EQ(expect_port_error(step.call).kind(), PortErrorKind::Gone) << step.what;
        EXPECT_LT(Clock::now() - t0, kGenerous) << step.what;
    }
    EXPECT_NO_THROW(port->close());
}

TEST(DeviceTransport, WriteToAPortNobodyReadsFailsInsteadOfHanging) {
    PtyPair pty;
    // A fast rate keeps the computed budget short: 1 MiB at 10 Mbaud is
    // about 1 s on the wire, 3 s of budget.
    auto port = open_transport(pty.path(), 10'000'000);
    // 1 MiB is far more than the terminal buffers, so the write blocks once they are full and has
    // to run into its budget.
    const Bytes big(1 << 20, 0x55);
    const auto start = Clock::now();
    const PortError stalled = expect_port_error([&] { port->write(big); });
    EXPECT_EQ(stalled.kind(), PortErrorKind::Io);
    EXPECT_NE(std::string(stalled.what()).find("stalled"), std::string::npos) << stalled.what();
    EXPECT_LT(Clock::now() - start, milliseconds(15000));
    // Closing a port with output stuck in it does not hang either.
    const auto t0 = Clock::now();
    port->close();
    EXPECT_LT(Clock::now() - t0, kGenerous);
}

// Work on a port closed by its owner gives Io, not Gone, so callers can tell their own close from
// a lost device. A second close does nothing.
TEST(DeviceTransport, ClosedPortRefusesWorkAndClosesTwice) {
    PtyPair pty;
    auto port = open_transport(pty.path(), 115200);
    port->close();
    EXPECT_FALSE(port->is_open());
    EXPECT_NO_THROW(port->close());
    Bytes buf(1);
    EXPECT_EQ(expect_port_error([&] { port->read_some(buf, milliseconds(0)); }).kind(), PortErrorKind::Io);
    EXPECT_EQ(expect_port_error([&] { port->write(buf); }).kind(), PortErrorKind::Io);
    EXPECT_EQ(expect_port_error([&] { port->set_dtr(false); }).kind(), PortErrorKind::Io);
}

} // namespace
} // namespace zantool::serial
