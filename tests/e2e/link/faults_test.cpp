// Every fault the virtual chip can inject ends a session in the library's
// FatalError (or the transport's PortError), in bounded time, never in a
// hang or a false success.
#include "firmware_data.h"
#include "rom_link.h"

#include <gtest/gtest.h>

namespace {

using namespace quorben::test;

// The engine's path: connect, stub, faster baud, compressed write, MD5
// compared with the host's (a mismatch is the engine's MD5 check failing).
void session(const VirtualChip& chip, Wire wire) {
    // The order follows the link's life: the ROM starts the stub, and from then on the calls go
    // through the stub. The ROM link is kept in scope until the session ends.
    auto rom = connect_rom("ZAN50R2", chip, wire);
    auto stub = rom->run_stub();
    stub->change_baud(460800);
    // The fixed seed gives the same 256 KiB on each run, so a failure can be repeated with the
    // same data.
    const auto fw = firmware_like(256 * 1024, 21);
    write_compressed(*stub, fw, 0x10000);
    stub->flash_defl_finish(false);
    const std::string md5 = stub->flash_md5sum(0x10000, static_cast<std::uint32_t>(fw.size()));
    // Thrown as the library's own error type, so the test handles a wrong digest like any other
    // failed session.
    if (md5 != zantool::md5_hex(fw)) throw zantool::FatalError("MD5 of file does not match data in flash");
    // The digest covers the full image; the read-back samples its first 64 KiB and compares real
    // bytes, sending bulk data from the chip to the host.
    const auto back = stub->read_flash(0x10000, 64 * 1024);
    if (back != std::vector<std::uint8_t>(fw.begin(), fw.begin() + 64 * 1024))
        throw zantool::FatalError("read-back differs");
}

// The fault text is handed to the chip unchanged after its fault switch, and the name serves only
// as the test's name.
struct FaultCase {
    const char* name;
    const char* fault;
    Wire wire;
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EndInAClearErrorInBoundedTime) {
    const FaultCase& c = GetParam();
    VirtualChip chip("ZAN50R2", {.wire = c.wire, .extra = {"--fault", c.fault, "--seed", "7"}});
    // The clock starts once the chip is up, so its start-up time does not count against the limit.
    const auto start = std::chrono::steady_clock::now();
    std::string what;
    try {
        session(chip, c.wire);
        // A session that completes despite the fault is the failure here. Only the two error types
        // below are accepted; another exception escapes and googletest reports it as a failure.
        FAIL() << c.fault << ": the session passed";
    } catch (const zantool::FatalError& e) {
        what = e.what();
    } catch (const zantool::serial::PortError& e) {
        what = e.what();
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(what.empty());
    // Checked once the session has ended, so it catches errors that arrive too late.
    EXPECT_LT(took, 90.0) << "bounded failure took " << took << " s: " << what;
    std::cout << "[ fault    ] " << c.fault << " -> " << what << " (" << took << " s)\n";
}

// The vanishing chip is tried on both wires, because a lost pseudo-terminal and a lost socket
// reach the host in different ways.
INSTANTIATE_TEST_SUITE_P(Vchip, Faults,
                         ::testing::Values(FaultCase{"drop", "drop:0.002", Wire::Pty},
                                           FaultCase{"corrupt", "corrupt:0.002", Wire::Pty},
                                           FaultCase{"stall", "stall-after:60000", Wire::Pty},
                                           FaultCase{"vanish", "vanish-after:60000", Wire::Pty},
                                           FaultCase{"vanish_socket", "vanish-after:60000", Wire::Rfc2217},
                                           FaultCase{"bad_md5", "bad-md5", Wire::Pty},
                                           FaultCase{"no_stub", "no-stub", Wire::Pty},
                                           FaultCase{"slow_erase", "slow-erase:1000", Wire::Pty},
                                           FaultCase{"no_baud_change", "no-baud-change", Wire::Rfc2217}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
