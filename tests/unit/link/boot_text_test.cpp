// The reset-sequence player and the boot-text reader on an in-memory port;
// the deadline against a chip that keeps talking is tested against the
// virtual chip (tests/e2e/link/reset_test.cpp).
#include "link/boot_text.h"
#include "link/reset.h"
#include "memory_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorben::test::MemoryTransport;
using Strings = std::vector<std::string>;
using zantool::Seconds;

// Checks which control-line changes a reset sequence makes, how UTF-8 text arriving in pieces is
// decoded, and what ends a read of the boot text. Bytes fed to the in-memory port beforehand stand
// for the chip's output, and port.lines records the changes of DTR and RTS. Each case that needs a
// port makes a fresh one, so nothing carries over to the next.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ResetPlayer, SetsOnlyTheLinesThatChangeDtrFirst) {
    const struct {
        const char* what;
        zantool::ResetSequence seq;
        // The first step lists both lines; a later step lists a line only when its level differs
        // from the step before. Into firmware, DTR stays 0 after the first step, so the second
        // adds RTS=0 alone.
        Strings lines;
    } cases[] = {
        {"into download",
         zantool::reset_into_download(Seconds{0}, Seconds{0}),
         {"DTR=0", "RTS=1", "DTR=1", "RTS=0", "DTR=0"}},
        {"into firmware", zantool::reset_into_firmware(Seconds{0}), {"DTR=0", "RTS=1", "RTS=0"}},
        {"USB into download",
         zantool::reset_into_download_usb(Seconds{0}, Seconds{0}),
         {"DTR=0", "RTS=0", "RTS=1", "DTR=1", "RTS=0", "DTR=0"}},
        {"no reset", zantool::ResetStrategy{zantool::ResetStrategy::Kind::None, Seconds{0}}.sequence(), {}},
    };
    for (const auto& c : cases) {
        MemoryTransport port;
        zantool::play_reset(port, c.seq);
        EXPECT_EQ(port.lines, c.lines) << c.what;
        // An empty sequence touches neither line, so for "no reset" this checks the levels the
        // port starts with.
        EXPECT_FALSE(port.dtr()) << c.what << ": IO0 released at the end";
        EXPECT_FALSE(port.rts()) << c.what << ": EN released at the end";
    }
}

TEST(Utf8Text, KeepsCharactersSplitBetweenPiecesAndDropsGarbage) {
    zantool::Utf8Text t;
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    t.feed(bytes("ok " + euro.substr(0, 1)));
    t.feed(bytes(euro.substr(1, 1)));
    // FF never occurs in UTF-8 and C0 AF is an overlong "/"; the spaces on either side of them
    // stay, hence the two spaces in the expected text.
    t.feed(bytes(euro.substr(2) + " \xFF\xC0\xAF end"));
    EXPECT_EQ(t.text(), "ok " + euro + "  end") << "invalid and overlong bytes are dropped";
    // A cut-off lead byte followed by something that is no continuation is dropped.
    zantool::Utf8Text u;
    u.feed(bytes("a\xE2"));
    u.feed(bytes("b"));
    EXPECT_EQ(u.text(), "ab");
    // ED A0 80 would be U+D800: all three bytes go and the x behind them stays.
    EXPECT_EQ(zantool::decode_utf8_lossy(bytes("\xED\xA0\x80x")), "x") << "UTF-16 surrogates are no characters";
}

TEST(BootText, EndsAtTheByteLimitAtTheTextOrWhenTold) {
    const std::string boot = "rst:0x1\r\nboot:0x3 (DOWNLOAD)\r\nwaiting for download\r\n";
    {
        MemoryTransport port;
        port.feed(bytes(boot));
        zantool::BootTextRead r;
        // Ten bytes end in the middle of a line, after "rst:0x1", CR, LF and the "b" of "boot".
        r.max_bytes = 10;
        const auto got = zantool::read_boot_text(port, r);
        EXPECT_EQ(got.text, boot.substr(0, 10));
        EXPECT_FALSE(got.found);
    }
    {
        MemoryTransport port;
        port.feed(bytes(boot + "more"));
        zantool::BootTextRead r;
        r.until = "waiting for";
        r.limit = Seconds{30}; // found long before
        const auto got = zantool::read_boot_text(port, r);
        EXPECT_TRUE(got.found);
        EXPECT_TRUE(zantool::says_waiting_for_download(got.text));
    }
    {
        MemoryTransport port;
        int reads = 0;
        zantool::BootTextRead r;
        r.limit = Seconds{30};
        // True on the first two calls and false on the third, which ends the read long before its
        // 30 seconds are up.
        r.before_read = [&] { return ++reads < 3; };
        r.poll = Seconds{0.01};
        EXPECT_EQ(zantool::read_boot_text(port, r).text, "");
        EXPECT_EQ(reads, 3) << "two reads, then the caller's stop";
    }
    {
        // An empty text to wait for is there at once; a zero limit still
        // takes what has arrived.
        MemoryTransport port;
        port.feed(bytes("x"));
        zantool::BootTextRead r;
        r.until = "";
        r.limit = Seconds{0};
        const auto got = zantool::read_boot_text(port, r);
        EXPECT_TRUE(got.found);
        EXPECT_EQ(got.text, "x");
    }
}

TEST(BootText, RomWords) {
    EXPECT_TRUE(zantool::says_download_disabled("boot:0x3\r\nDownload boot modes disabled\r\n"));
    // Capitals match here, unlike for the greeting below, but the phrase without "disabled" does
    // not.
    EXPECT_TRUE(zantool::says_download_disabled("DOWNLOAD BOOT MODES DISABLED"));
    EXPECT_FALSE(zantool::says_download_disabled("Download boot modes"));
    EXPECT_TRUE(zantool::says_waiting_for_download("...waiting for download\r\n"));
    EXPECT_FALSE(zantool::says_waiting_for_download("Waiting for download")) << "the greeting is matched in its case";
}

} // namespace
