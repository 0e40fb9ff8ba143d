// The connect-and-start-stub step that the engine and the chip tools share,
// against quorben-vchip: what runs afterwards, at which rate, and the
// warnings the operator reads when the chip cannot run the stub or keep up.
#include "silent_port.h"
#include "virtual_chip.h"

#include "link/connect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quorben::test;

// Shared by both secure download rows. The warnings are compared as whole strings, so any change
// of wording in the library shows here.
constexpr const char* kNoStubInSecureMode = "WARNING: Stub loader is not supported in Secure Download Mode";

// What is asked for and what must come of it. The requested baud and the final one are separate
// because a ROM may be unable to leave the initial rate.
struct StartCase {
    const char* name;
    const char* model;
    std::vector<std::string> chip_args;
    std::uint32_t baud;
    bool stub;              // the stub runs afterwards
    std::uint32_t end_baud; // the port's rate afterwards
    std::vector<std::string> warnings;
};

class StubStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(StubStart, RunsWhatTheChipAllowsAtTheRateItCan) {
    const StartCase& c = GetParam();
    VirtualChip chip(c.model, {.wire = Wire::Pty, .extra = c.chip_args});
    zantool::ConnectRequest request;
    request.port = chip.port();
    request.baud = c.baud;
    request.mode = "no_reset";
    request.attempts = 4;
    request.expected_model = c.model;
    std::vector<std::string> warnings;
    // The callback only appends, so the warnings keep the order in which they were raised.
    auto link = zantool::connect_and_start_stub(request, [&warnings](const std::string& w) { warnings.push_back(w); });
    EXPECT_EQ(link->IS_STUB(), c.stub);
    EXPECT_EQ(link->port().baud(), c.end_baud);
    // Compares number, order and text together; an empty expected list therefore means that no
    // warning at all is allowed.
    EXPECT_EQ(warnings, c.warnings);
    // The link answers at the rate it reports (secure download mode hides
    // the detect register; the security information carries the same value).
    const std::uint32_t magic = link->secure_download_mode
                                    ? link->get_security_info().chip_id
                                    : link->read_reg(zantool::Loader::CHIP_DETECT_MAGIC_REG_ADDR);
    EXPECT_EQ(magic, link->CHIP_DETECT_MAGIC_VALUE());
}

// In the last row 460800 is requested, the stub cannot run and the ROM cannot switch, so the port
// stays at 115200 and the stub warning comes before the baud warning. The row names become test
// names, which googletest limits to letters, digits and underscores and requires to be unique.
INSTANTIATE_TEST_SUITE_P(
    Chips, StubStart,
    ::testing::Values(StartCase{"StubAtRaisedBaud", "ZAN50R2", {}, 921600, true, 921600, {}},
                      StartCase{"SyncRateNeedsNoChange", "ZAN50R2", {}, 115200, true, 115200, {}},
                      StartCase{"SecureRomRaisesItsOwnBaud",
                                "ZAN50R2",
                                {"--secure-download-mode"},
                                460800,
                                false,
                                460800,
                                {kNoStubInSecureMode}},
                      StartCase{"SecureRomThatCannotChangeBaudKeepsTheSyncRate",
                                "ZAN50",
                                {"--secure-download-mode"},
                                460800,
                                false,
                                115200,
                                {kNoStubInSecureMode,
                                 "WARNING: ROM doesn't support changing baud rate. Keeping initial baud rate 115200"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The chip is healthy and answers, so the expected model is the only reason to refuse it.
TEST(ConnectAndStartStub, AnotherModelIsRefusedByName) {
    VirtualChip chip("ZAN50R2", {.wire = Wire::Pty});
    zantool::ConnectRequest request;
    request.port = chip.port();
    request.mode = "no_reset";
    request.expected_model = "ZAN7100";
    try {
        (void)zantool::connect_and_start_stub(request, [](const std::string&) {});
        // Reached only if no exception was thrown. By default FAIL records the failure and returns
        // from the test, so the handler below does not swallow it.
        FAIL() << "a ZAN50-R2 passed for a ZAN7100";
    } catch (const zantool::WrongChipError& e) {
        // The chip is named in its display form, with a hyphen, while the expected model appears
        // just as the request spelled it.
        EXPECT_STREQ(e.what(), "this is a ZAN50-R2, not a ZAN7100");
    }
}

// A single attempt keeps the test short, since no answer will come however often the connection is
// tried. The error type matters: silence has to be told apart from a chip of the wrong model.
TEST(ConnectAndStartStub, SilenceIsNoChip) {
    SilentPort port;
    zantool::ConnectRequest request;
    request.port = port.name();
    request.mode = "no_reset";
    request.attempts = 1;
    EXPECT_THROW((void)zantool::connect_and_start_stub(request, [](const std::string&) {}), zantool::NoChipError);
}

} // namespace
