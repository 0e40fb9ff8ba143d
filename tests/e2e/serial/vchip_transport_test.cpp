// The transports against the virtual chip's own ports: its RFC 2217 server
// carries the reset lines, and both of its ports can vanish mid-job.
#include <gtest/gtest.h>

#include <thread>

#include "link/serial/timing.h"
#include "link/serial/transport.h"
#include "serial_test_helpers.h"
#include "virtual_chip.h"

namespace zantool::serial {
namespace {

using quorben::test::ChipOptions;
using quorben::test::VirtualChip;
using quorben::test::Wire;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
constexpr milliseconds kGenerous{5000};

// Returns all that was read, which may run past the wanted text. On a timeout it returns what came
// so far without an error, so the caller has to search the result again.
std::string read_text_until(Transport& port, const std::string& wanted, milliseconds timeout) {
    std::string text;
    const Deadline deadline(timeout);
    Bytes buf(256);
    // The whole text is searched after each read, so a match split between two reads is still
    // found.
    while (text.find(wanted) == std::string::npos && !deadline.passed()) {
        // Each read gets just the time that is left, so a trickle of small reads can't stretch the
        // total wait.
        const ReadResult got = port.read_some(buf, deadline.remaining());
        // The buffer keeps its 256 bytes throughout; past got.count it may hold leftovers of an
        // earlier read.
        text.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.count));
    }
    return text;
}

TEST(VchipTransport, ModemLinesOverRfc2217ResetTheChipIntoDownloadMode) {
    const VirtualChip chip("ZAN7100", {.wire = Wire::Rfc2217});
    auto port = open_transport(chip.port(), 115200);
    // The chip's server starts with both lines off and says so when asked.
    EXPECT_FALSE(port->dtr());
    EXPECT_FALSE(port->rts());

    // EN low (RTS without DTR), then EN high with IO0 low (DTR without RTS).
    port->set_dtr(false);
    port->set_rts(true);
    // Holds the chip in reset for a while before the lines change over.
    std::this_thread::sleep_for(milliseconds(100));
    port->set_dtr(true);
    port->set_rts(false);
    // Gives the chip time to start while IO0 is still low; the next call lets IO0 go.
    std::this_thread::sleep_for(milliseconds(50));
    port->set_dtr(false);
    const std::string boot = read_text_until(*port, "waiting for download", kGenerous);
    EXPECT_NE(boot.find("waiting for download"), std::string::npos) << boot;
}

TEST(VchipTransport, SecondClientOfTheChipIsBusy) {
    const VirtualChip chip("ZAN7100", {.wire = Wire::Rfc2217});
    // This first client must stay open through the second attempt, or there would be nothing to be
    // busy with.
    auto port = open_transport(chip.port(), 115200);
    try {
        (void)open_transport(chip.port(), 115200);
        ADD_FAILURE() << "second client admitted";
    } catch (const PortError& e) {
        EXPECT_EQ(e.kind(), PortErrorKind::Busy) << e.what();
    }
}

TEST(VchipTransport, ChipVanishingMidJobIsGoneOnEitherPort) {
    for (const Wire wire : {Wire::Pty, Wire::Rfc2217}) {
        const std::string mode = quorben::test::wire_name(wire);
        // Both wires get the same fault, so one loop can check that a lost pseudo-terminal and a
        // lost network connection are reported alike.
        const VirtualChip chip("ZAN7100", {.wire = wire, .extra = {"--fault", "vanish-after:4"}});
        auto port = open_transport(chip.port(), 115200);
        const auto start = Clock::now();
        try {
            Bytes buf(64);
            for (int i = 0; i < 300; ++i) {
                // Traffic has to keep flowing for the fault to come due. Either the write or the
                // read may be the call that notices the loss, and both count.
                port->write(Bytes(8, 0xC0));
                port->read_some(buf, milliseconds(100));
            }
            // Records the failure without leaving the test, so the second wire is still tried
            // after the first one fails.
            ADD_FAILURE() << mode << ": no error after the chip vanished";
        } catch (const PortError& e) {
            EXPECT_EQ(e.kind(), PortErrorKind::Gone) << mode << ": " << e.what();
        }
        // 300 rounds of 100 ms could last 30 s, so a loss noticed late fails here even when its
        // kind is right.
        EXPECT_LT(Clock::now() - start, kGenerous) << mode;
    }
}

} // namespace
} // namespace zantool::serial
