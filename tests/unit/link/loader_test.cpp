// The loader's request/answer handling over an in-memory port: answer
// matching, failure reports, time-outs, connecting, stub start, pipelined
// blocks and the data layouts of the flash and register commands.
#include "link/chips.h"
#include "link/stub_image.h"
#include "link/timeouts.h"
#include "scripted_chip.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace {

using namespace quorben::test;
using zantool::Loader;
using zantool::Seconds;
using C = zantool::protocol::Command;
using St = zantool::protocol::Status;

// Runs a Loader against a ScriptedChip, whose handler gets a decoded request and returns the raw
// bytes the chip sends back. The tests check both ends: the values or errors the loader gives its
// caller, and the requests the chip recorded in order. rom_basics plays an ordinary ROM, so a
// handler can script the few commands it cares about and pass the rest on. Each test declares the
// chip before its loader, so the chip is destroyed after it.
constexpr std::uint32_t kR1Magic = 0x5A50B001;

// Counts in 32-bit words, so word(r, 1) starts at byte 4 of the payload. The caller must know that
// the payload reaches that far.
std::uint32_t word(const proto::Request& r, std::size_t i) { return proto::get_u32(r.data, 4 * i); }

// A ZAN50-R1 ROM that answers Sync eight times and reads its detect magic.
Bytes rom_basics(const proto::Request& r, std::uint32_t magic = kR1Magic) {
    // One request brings eight answers: the first settles it, and the loader has to get rid of the
    // other seven before its next command.
    if (r.op == C::Sync) {
        Bytes out;
        for (int i = 0; i < 8; ++i) {
            const Bytes a = answer(C::Sync);
            out.insert(out.end(), a.begin(), a.end());
        }
        return out;
    }
    // A read of any other register falls through to the plain answer at the end.
    if (r.op == C::ReadReg && word(r, 0) == Loader::CHIP_DETECT_MAGIC_REG_ADDR) return answer(C::ReadReg, magic);
    if (r.op == C::GetSecurityInfo) {
        // Sixteen bytes: a zero word, eight zero bytes, then the magic at offset 12.
        Bytes d;
        proto::put_u32(d, 0);
        d.insert(d.end(), 8, 0);
        proto::put_u32(d, magic);
        return answer(C::GetSecurityInfo, 0, d);
    }
    return answer(r.op);
}

TEST(LoaderCommand, SkipsNoiseAndOtherAnswers) {
    ScriptedChip chip;
    auto loader = zantool::loader_for_transport("ZAN50R1", chip.transport([](const proto::Request& r) {
        // Before the real answer come plain text outside any frame, an answer to another command,
        // and two malformed frames that begin like an answer to 0x11: one of three bytes, one of
        // eight with nothing behind them.
        Bytes out{'b', 'o', 'o', 't', '\r', '\n'};
        for (const Bytes& part : {answer(C::Sync), framed({0x01, 0x11, 0x00}),
                                  framed({0x01, 0x11, 0x09, 0x00, 0, 0, 0, 0}), answer(C::ReadReg, 0x1234, {0xAB})})
            out.insert(out.end(), part.begin(), part.end());
        (void)r;
        return out;
    }));
    const Bytes addr{0, 0x10, 0, 0x40};
    // 0x11 is ReadReg's opcode. The data comes back without the status the answer carried, so only
    // 0xAB is left.
    const auto [value, data] = loader->command(0x11, addr);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(data, Bytes{0xAB});
}

TEST(LoaderCommand, FailureStatusNamesOperationContextAndPort) {
    ScriptedChip chip;
    auto loader = zantool::loader_for_transport("ZAN50R1", chip.transport([](const proto::Request& r) {
        // FlashBegin gets one failure status and all other commands another, so the checks below
        // show that the status reported is the one from the answer.
        return answer(r.op, 0, {}, r.op == C::FlashBegin ? St::BadArgument : St::SecureRefused);
    }));
    try {
        loader->flash_begin(0x2000, 0x3FF000);
        FAIL() << "no error";
    } catch (const zantool::CommandFailedError& e) {
        // Operation and status are also kept as values, so a caller need not take the message
        // apart.
        EXPECT_EQ(e.op(), C::FlashBegin);
        EXPECT_EQ(e.status(), St::BadArgument);
        EXPECT_STREQ(e.what(), "FlashBegin failed at 0x003FF000 on mem0: bad argument");
    }
    // The loader can still be used after a failed command, and this second failure is reported by
    // the same type.
    EXPECT_THROW(loader->read_reg(0x3FF00004), zantool::CommandFailedError);
}

TEST(LoaderCommand, SilenceEndsInTimeoutError) {
    ScriptedChip chip;
    auto loader =
        zantool::loader_for_transport("ZAN50R1", chip.transport([](const proto::Request&) { return Bytes{}; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(loader->command(0x11, Bytes{0, 0, 0, 0}, 0, Seconds{0.2}), zantool::TimeoutError);
    // ReadReg's own time-out is 3 seconds (see the Timeouts test), so an end within 2 shows that
    // the 0.2 given here was used.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Reading without a request before it ends the same way when nothing arrives.
    EXPECT_THROW(loader->read(Seconds{0.1}), zantool::TimeoutError);
}

TEST(Timeouts, GrowWithSizeAndNeverUndercutTheFloor) {
    // 1000 bytes at 40 seconds per MB would be 0.04 seconds, which is raised to the floor of 3. A
    // megabyte is 1,000,000 bytes here, so the next line gives exactly 40.
    EXPECT_DOUBLE_EQ(Loader::timeout_per_mb(40.0, 1000).count(), 3.0);
    EXPECT_DOUBLE_EQ(Loader::timeout_per_mb(40.0, 1'000'000).count(), 40.0);
    // Two megabytes in 16 seconds make 8 seconds per MB for the digest. ReadReg below keeps its 3
    // seconds even for a size of 1 << 30.
    EXPECT_DOUBLE_EQ(zantool::timeouts::for_command(C::FlashMd5, 2'000'000).count(), 16.0);
    EXPECT_DOUBLE_EQ(zantool::timeouts::for_command(C::EraseFlash, 0).count(), 120.0);
    EXPECT_DOUBLE_EQ(zantool::timeouts::for_command(C::ReadReg, 1 << 30).count(), 3.0);
}

// The link library budgets the wire by the transports' own formula, so the
// two can never disagree on how long bytes take.
constexpr auto* kLinkWireTime = &zantool::timeouts::wire_time;
// Compares addresses, so it holds only if both names mean one function; a second function with the
// same formula would not compile here.
static_assert(kLinkWireTime == &zantool::serial::wire_time);

TEST(LoaderConnect, ResetStrategiesPerMode) {
    ScriptedChip chip;
    auto loader =
        zantool::loader_for_transport("ZAN50R1", chip.transport([](const proto::Request&) { return Bytes{}; }));
    using K = zantool::ResetStrategy::Kind;
    const std::pair<const char*, K> cases[] = {
        {"default_reset", K::Classic}, {"usb_reset", K::Usb}, {"no_reset", K::None}, {"hard_reset", K::Hard}};
    for (const auto& [mode, kind] : cases) {
        const auto seq = loader->_construct_reset_strategy_sequence(mode);
        // An empty sequence would let the loop below pass without checking anything.
        ASSERT_FALSE(seq.empty()) << mode;
        for (const auto& s : seq) EXPECT_EQ(s.kind, kind) << mode;
    }
    // An unknown mode is an error and does not fall back to the default reset.
    EXPECT_THROW(loader->_construct_reset_strategy_sequence("reset_please"), zantool::FatalError);
}

TEST(LoaderConnect, ClassicResetThenSyncDrainsExtraAnswers) {
    ScriptedChip chip;
    auto transport = chip.transport([](const proto::Request& r) { return rom_basics(r); });
    // Taken before the pointer is moved into the loader. Moving the pointer leaves the port where
    // it is, so the reference stays valid while its new owner keeps it.
    MemoryTransport& port = *transport;
    auto loader = zantool::loader_for_transport("ZAN50R1", std::move(transport));
    const auto seq = loader->_construct_reset_strategy_sequence("default_reset");
    // An attempt returns nothing on success and a description of the problem otherwise.
    EXPECT_EQ(loader->_connect_attempt(seq[0], "default_reset"), std::nullopt);
    // EN low (RTS, not DTR), then EN up with IO0 low (DTR, not RTS), then released.
    EXPECT_EQ(port.lines, (std::vector<std::string>{"DTR=0", "RTS=1", "DTR=1", "RTS=0", "DTR=0"}));
    loader->_post_connect();
    EXPECT_FALSE(loader->secure_download_mode);
    // The seven surplus Sync answers did not get in the way.
    EXPECT_EQ(loader->read_reg(Loader::CHIP_DETECT_MAGIC_REG_ADDR), kR1Magic);
}

TEST(LoaderConnect, WrongChipIsNamed) {
    ScriptedChip chip;
    auto loader = zantool::loader_for_transport(
        "ZAN7100", chip.transport([](const proto::Request& r) { return rom_basics(r, 0x5A50B004); }));
    // Kind None with no delay leaves the control lines out of the test. The chip answers properly
    // but with the ZAN50-R4's magic, and the mismatch comes back as text, not as an exception.
    const auto err = loader->_connect_attempt({zantool::ResetStrategy::Kind::None, Seconds{0}}, "no_reset");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("this is a ZAN50-R4"), std::string::npos) << *err;
    EXPECT_NE(err->find("not a ZAN7100"), std::string::npos) << *err;
}

TEST(LoaderConnect, SilentChipReportsSyncTriesAndDisabledDownloadThrows) {
    ScriptedChip chip;
    auto transport = chip.transport([](const proto::Request&) { return Bytes{}; });
    MemoryTransport& port = *transport;
    auto loader = zantool::loader_for_transport("ZAN50R1", std::move(transport));
    auto err = loader->_connect_attempt({zantool::ResetStrategy::Kind::None, Seconds{0}}, "no_reset");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("No answer to Sync (5 tries"), std::string::npos) << *err;
    // Five Sync tries and nothing else: without an answer to Sync the loader does not go on to
    // read the magic.
    EXPECT_EQ(chip.requests.size(), 5u);

    // What the chip printed instead of answering shows in the description.
    ScriptedChip chip2;
    // The text comes back unframed, so the loader has to look at bytes that belong to no answer to
    // find the phrase about the download modes.
    auto loader2 = zantool::loader_for_transport("ZAN50R1", chip2.transport([](const proto::Request&) {
        const std::string t = "ZAN ROM reset: power-on\r\nDownload boot modes disabled\r\n";
        return Bytes(t.begin(), t.end());
    }));
    // Burnt into the eFuses: thrown, since no retry connects such a chip.
    try {
        (void)loader2->_connect_attempt({zantool::ResetStrategy::Kind::None, Seconds{0}}, "no_reset");
        ADD_FAILURE() << "a chip with disabled download modes gave no error";
    } catch (const zantool::DownloadModesDisabledError& e) {
        EXPECT_NE(std::string(e.what()).find("download modes are disabled"), std::string::npos) << e.what();
    }
    (void)port;
}

TEST(LoaderConnect, SecureDownloadModeUsesSecurityInfo) {
    ScriptedChip chip;
    auto loader = zantool::loader_for_transport("ZAN50R1", chip.transport([](const proto::Request& r) {
        // With register reads refused, the magic register cannot identify the chip; the magic in
        // the security info has to do it.
        if (r.op == C::ReadReg) return answer(C::ReadReg, 0, {}, St::SecureRefused);
        if (r.op == C::GetSecurityInfo) {
            Bytes d;
            // The same layout as in rom_basics, but with 4 in the first word.
            proto::put_u32(d, 0x4);
            d.insert(d.end(), 8, 0);
            proto::put_u32(d, kR1Magic);
            return answer(C::GetSecurityInfo, 0, d);
        }
        return rom_basics(r);
    }));
    // The refused register read must not count as a failed connection.
    EXPECT_EQ(loader->_connect_attempt({zantool::ResetStrategy::Kind::None, Seconds{0}}, "no_reset"), std::nullopt);
    loader->_post_connect();
    EXPECT_TRUE(loader->secure_download_mode);
    EXPECT_THROW(loader->run_stub(), zantool::FatalError);
}

TEST(LoaderStub, UploadsImageAndWaitsForGreeting) {
    ScriptedChip chip;
    // The handler captures this by reference, so it is declared before the loader that ends up
    // calling the handler.
    Bytes uploaded;
    auto loader = zantool::loader_for_transport("ZAN50R1", chip.transport([&](const proto::Request& r) {
        if (r.op == C::MemData) {
            // Four words come before the data in a MemData payload, and the checksum covers only
            // what follows those 16 bytes.
            EXPECT_EQ(r.checksum, proto::data_checksum(std::span(r.data).subspan(16)));
            uploaded.insert(uploaded.end(), r.data.begin() + 16, r.data.end());
        }
        if (r.op == C::MemEnd) {
            EXPECT_EQ(word(r, 0), 1u);
            EXPECT_EQ(word(r, 1), Loader::STUB_LOAD_ADDRESS);
            // The greeting is a bare frame sent right behind the answer to MemEnd. The loader must
            // not throw away what follows that answer, or it would wait for a greeting that has
            // already gone by.
            Bytes out = answer(C::MemEnd);
            const Bytes hello = framed(Bytes(proto::kStubGreeting.begin(), proto::kStubGreeting.end()));
            out.insert(out.end(), hello.begin(), hello.end());
            return out;
        }
        return rom_basics(r);
    }));
    auto stub = loader->run_stub();
    EXPECT_TRUE(stub->IS_STUB());
    EXPECT_EQ(stub->CHIP_NAME(), "ZAN50-R1");
    // The stub takes blocks sixteen times the size of the ROM's, so block counts must come from
    // the loader that does the writing.
    EXPECT_EQ(stub->FLASH_WRITE_SIZE(), 0x4000u);
    EXPECT_EQ(loader->FLASH_WRITE_SIZE(), 0x400u);
    // parse refuses damaged images, so success here shows that the uploaded blocks were complete
    // and in order.
    const auto img = zantool::stub_image::parse(uploaded);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->detect_magic, kR1Magic);
    EXPECT_EQ(stub->read_reg(Loader::CHIP_DETECT_MAGIC_REG_ADDR), kR1Magic); // the port moved over
    // The first loader is left without a port once the stub's loader has taken it over.
    EXPECT_FALSE(loader->port_open());
}

TEST(LoaderStub, MissingGreetingIsAnError) {
    ScriptedChip chip;
    auto loader =
        zantool::loader_for_transport("ZAN50R1", chip.transport([](const proto::Request& r) { return rom_basics(r); }));
    // This chip acknowledges every step of the upload, MemEnd included, so an answered MemEnd
    // alone does not count as a running stub.
    EXPECT_THROW(loader->run_stub(), zantool::FatalError);
}

TEST(LoaderFlash, StubBlocksArePipelinedAndFailuresKeepTheirBlock) {
    ScriptedChip chip;
    auto loader = zantool::loader_for_transport("ZAN50R1", chip.transport([](const proto::Request& r) {
        // Word 1 is the block number: block 0 is accepted and block 1 refused.
        if (r.op == C::FlashDeflData && word(r, 1) == 1) return answer(r.op, 0, {}, St::InflateError);
        return answer(r.op);
    }),
                                                true);
    // Blocks are counted over the 0x5000 compressed bytes, not the 0x10000 they unpack to: 0x5000
    // / 0x4000, rounded up, is 2.
    EXPECT_EQ(loader->flash_defl_begin(0x10000, 0x5000, 0x10000), 2u);
    const Bytes block(0x4000, 0x11);
    loader->flash_defl_block(block, 0);
    EXPECT_GE(loader->blocks_in_flight(), 1u); // not waited for
    // Outside the try block on purpose of the check: the refusal of this block has to surface in
    // flash_defl_finish, still with the right block number.
    loader->flash_defl_block(Bytes(0x1000, 0x22), 1);
    try {
        loader->flash_defl_finish(false);
        FAIL() << "the failed block went unnoticed";
    } catch (const zantool::CommandFailedError& e) {
        EXPECT_NE(std::string(e.what()).find("compressed block 1"), std::string::npos) << e.what();
        EXPECT_EQ(e.status(), St::InflateError);
    }
    // Request 0 is the begin command, so request 1 carries block 0.
    const auto& data = chip.requests.at(1);
    EXPECT_EQ(data.op, C::FlashDeflData);
    EXPECT_EQ(word(data, 0), 0x4000u);
    EXPECT_EQ(data.checksum, proto::data_checksum(block));
}

TEST(LoaderFlash, BeginAndMd5Layouts) {
    ScriptedChip chip;
    auto loader = zantool::loader_for_transport("ZAN7100", chip.transport([](const proto::Request& r) {
        if (r.op == C::FlashMd5) {
            Bytes d{0x00, 0x01, 0x0A, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0};
            return answer(r.op, 0, d);
        }
        return answer(r.op);
    }),
                                                true);
    // 0x4001 bytes are one more than a block and need two. The request carries the exact size, the
    // block count, the block size and then the offset, although the offset is the second argument
    // of the call.
    EXPECT_EQ(loader->flash_begin(0x4001, 0x1000), 2u);
    EXPECT_EQ(word(chip.requests[0], 0), 0x4001u);
    EXPECT_EQ(word(chip.requests[0], 1), 2u);
    EXPECT_EQ(word(chip.requests[0], 2), 0x4000u);
    EXPECT_EQ(word(chip.requests[0], 3), 0x1000u);
    // The sixteen raw bytes become 32 digits, with leading zeros kept: 00 01 0A gives "00010a".
    EXPECT_EQ(loader->flash_md5sum(0x1000, 0x4001), "00010aff102030405060708090a0b0c0");
}

TEST(LoaderIdentity, MacFlashIdAndStatus) {
    ScriptedChip chip;
    auto loader = zantool::loader_for_transport("ZAN50R2", chip.transport([](const proto::Request& r) {
        if (r.op == C::ReadReg && word(r, 0) == 0x60009044) return answer(r.op, 0x00ABCDFF);
        // Only the low half of the second word belongs to the MAC: 0x0200 gives its first two
        // bytes, 02 00, and the first word the other four, 00 AB CD FF. The 0x0077 above must be
        // left out.
        if (r.op == C::ReadReg && word(r, 0) == 0x60009048) return answer(r.op, 0x00770200);
        if (r.op == C::SpiFlashCommand) {
            // The first payload byte is the flash chip's own opcode: 0x9F reads its
            // identification, and 0x05, 0x35 and 0x15 read one status byte each.
            switch (r.data[0]) {
                case 0x9F:
                    return answer(r.op, 0x164020, {0x20, 0x40, 0x16});
                case 0x05:
                    return answer(r.op, 0x02, {0x02});
                case 0x35:
                    return answer(r.op, 0x40, {0x40});
                case 0x15:
                    return answer(r.op, 0x60, {0x60});
                default:
                    return answer(r.op, 0, {}, St::BadArgument);
            }
        }
        return answer(r.op);
    }));
    EXPECT_EQ(loader->read_mac(), (std::array<std::uint8_t, 6>{0x02, 0x00, 0x00, 0xAB, 0xCD, 0xFF}));
    EXPECT_EQ(loader->flash_id(), 0x164020u);
    // The first status byte read is the lowest: 0x02, 0x40 << 8 and 0x60 << 16 make 0x604002.
    EXPECT_EQ(loader->read_status(3), 0x604002u);
    EXPECT_EQ(chip.requests.back().data[1], 8); // eight bits read per status byte
    EXPECT_THROW(loader->read_mac("WIFI_MAC"), zantool::FatalError);
}

TEST(LoaderIdentity, RefusedFlashCommandNamesItsOpcodeInHex) {
    ScriptedChip chip;
    auto loader =
        zantool::loader_for_transport("ZAN50R2", chip.transport([](const proto::Request& r) { return answer(r.op); }));
    try {
        loader->run_spiflash_command(0x9F, {}, 300);
        FAIL() << "a read of 300 bits was sent";
    } catch (const zantool::FatalError& e) {
        EXPECT_STREQ(e.what(), "SPI flash command 0x9f: cannot read 300 bits");
    }
    // The length is checked before the port is used, so the chip sees no request at all.
    EXPECT_TRUE(chip.requests.empty());
}

TEST(LoaderBaud, RomWithoutBaudChangeSaysSoWithoutAsking) {
    ScriptedChip chip;
    auto loader =
        zantool::loader_for_transport("ZAN50", chip.transport([](const proto::Request& r) { return answer(r.op); }));
    EXPECT_THROW(loader->change_baud(921600), zantool::NotImplementedInROMError);
    EXPECT_TRUE(chip.requests.empty());

    ScriptedChip chip2;
    auto r1 = zantool::loader_for_transport("ZAN50R1",
                                            chip2.transport([](const proto::Request& r) { return rom_basics(r); }));
    r1->change_baud(921600);
    EXPECT_EQ(r1->port().baud(), 921600u);
    // The request names the new rate first and then 115200, the ROM's rate.
    EXPECT_EQ(word(chip2.requests.at(0), 0), 921600u);
    EXPECT_EQ(word(chip2.requests.at(0), 1), 115200u);
}

// The divider baud switch of a ROM without ChangeBaud: the request's layout,
// and how a lost answer ends. (The answer at the new rate is taken in the
// end-to-end session test; this chip answers at once, at the old rate, which
// the host drops as it switches.)
struct BaudSwitchCase {
    // Becomes part of the test's name, where googletest takes only letters, digits and
    // underscores.
    const char* name;
    bool answer_at_old_rate;
    std::uint32_t read_back; // what the register reads afterwards
    // Empty when the switch is expected to throw; the message is checked only then.
    std::optional<Loader::BaudSwitch> outcome;
    const char* message; // when it fails
};

class LoaderBaudSwitch : public ::testing::TestWithParam<BaudSwitchCase> {};

TEST_P(LoaderBaudSwitch, ALostAnswerIsForgivenOnlyWhenTheRegisterReadsBack) {
    const BaudSwitchCase& c = GetParam();
    constexpr std::uint32_t kDivider = 0x60000014;
    ScriptedChip chip;
    auto rom = zantool::loader_for_transport("ZAN7100", chip.transport([&c](const proto::Request& r) {
        // Either way the host gets no usable answer: it is dropped at the switch of rate or never
        // sent. What decides the outcome is the register read that follows.
        if (r.op == C::WriteReg) return c.answer_at_old_rate ? answer(C::WriteReg) : Bytes{};
        if (r.op == C::ReadReg) return answer(C::ReadReg, c.read_back);
        return answer(r.op);
    }));
    if (c.outcome) {
        EXPECT_EQ(rom->write_reg_at_new_baud(kDivider, 112, 0xFFFFF, 10000, 464285), *c.outcome);
    } else {
        try {
            rom->write_reg_at_new_baud(kDivider, 112, 0xFFFFF, 10000, 464285);
            FAIL() << "the switch passed";
        } catch (const zantool::FatalError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // The port stays at the new rate in both cases, also after the error.
    EXPECT_EQ(rom->port().baud(), 464285u);
    // One write and one read: a lost answer leads to a look at the register, not to a second
    // write.
    ASSERT_EQ(chip.requests.size(), 2u);
    const proto::Request& sent = chip.requests[0];
    EXPECT_EQ(sent.op, C::WriteReg);
    // The chip answers 10 ms after the caller's delay, once the host listens.
    EXPECT_EQ((std::vector<std::uint32_t>{word(sent, 0), word(sent, 1), word(sent, 2), word(sent, 3)}),
              (std::vector<std::uint32_t>{kDivider, 112, 0xFFFFF, 20000}));
    EXPECT_EQ(chip.requests[1].op, C::ReadReg);
}

// "Written" reads 0xFFF00070; under the mask 0xFFFFF that is 0x70, the 112 that was written, so
// the bits outside the mask do not matter. "NotWritten" reads 56, and the missing answer is
// reported.
INSTANTIATE_TEST_SUITE_P(
    Answers, LoaderBaudSwitch,
    ::testing::Values(BaudSwitchCase{"Written", true, 0xFFF00070, Loader::BaudSwitch::ReadBack, ""},
                      BaudSwitchCase{"NotWritten", false, 56, std::nullopt, "waiting for the answer to WriteReg"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LoaderReadFlash, StubStreamIsAckedAndDigestChecked) {
    Bytes flash(10000);
    for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(i * 7);
    for (const bool corrupt_digest : {false, true}) {
        SCOPED_TRACE(corrupt_digest);
        ScriptedChip chip;
        auto loader = zantool::loader_for_transport("ZAN50R1", chip.transport([&](const proto::Request& r) {
            // The answer, all data frames and the digest are handed over at once, without waiting
            // for acknowledgements; those are collected in chip.raw_frames.
            Bytes out = answer(r.op);
            // The loader chooses the packet size and sends it as the third word; the last frame is
            // cut to what is left.
            const std::uint32_t packet = word(r, 2);
            for (std::size_t at = 0; at < flash.size(); at += packet) {
                const Bytes f =
                    framed(Bytes(flash.begin() + static_cast<long>(at),
                                 flash.begin() + static_cast<long>(std::min<std::size_t>(at + packet, flash.size()))));
                out.insert(out.end(), f.begin(), f.end());
            }
            std::array<std::uint8_t, 16> md{};
            unsigned len = 0;
            EVP_Digest(flash.data(), flash.size(), md.data(), &len, EVP_md5(), nullptr);
            // One flipped bit in the digest while the data stays intact, so the error can only
            // come from comparing the two.
            md[0] ^= corrupt_digest ? 1 : 0;
            const Bytes d = framed(Bytes(md.begin(), md.end()));
            out.insert(out.end(), d.begin(), d.end());
            return out;
        }),
                                                    true);
        std::size_t last = 0;
        if (corrupt_digest) {
            EXPECT_THROW(loader->read_flash(0, static_cast<std::uint32_t>(flash.size())), zantool::FatalError);
            continue;
        }
        EXPECT_EQ(loader->read_flash(0, static_cast<std::uint32_t>(flash.size()),
                                     [&](std::size_t done, std::size_t total) {
                                         EXPECT_EQ(total, flash.size());
                                         last = done;
                                         return true;
                                     }),
                  flash);
        EXPECT_EQ(last, flash.size());
        // Three frames for 10000 bytes mean packets of 3334 to 4999 bytes.
        ASSERT_EQ(chip.raw_frames.size(), 3u); // one acknowledgement per data frame
        // An acknowledgement carries the total received so far, so the last one says 10000 and not
        // the length of the last frame.
        EXPECT_EQ(proto::get_u32(chip.raw_frames.back(), 0), flash.size());
    }
}

} // namespace
