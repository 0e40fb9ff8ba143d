// The RFC 2217 client against an in-test server that records what arrives.
#include <gtest/gtest.h>

#include "link/serial/rfc2217_transport.h"
#include "link/serial/timing.h"
#include "rfc2217_test_server.h"
#include "serial_test_helpers.h"

namespace zantool::serial {
namespace {

using test::ReceivedCommand;
using test::Rfc2217TestServer;
using test::ServerBehaviour;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr milliseconds kGenerous{5000};

// Hands the caught error back by value, so that several of its properties can be checked after a
// single call.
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

// The rate travels as four bytes, highest first: 115200 is 0x0001C200, so 00 01 C2 00.
ReceivedCommand baud_command(std::uint32_t baud) {
    return {cpo::SET_BAUDRATE,
            {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
             static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)}};
}

// What opening a port sends, in this order: the rate, 8 data bits, no parity and one stop bit,
// then control codes for no flow control (1) and for asking the state of DTR (7) and RTS (10). The
// last two are questions and leave the lines alone.
const std::vector<ReceivedCommand> kOpenSettings = {
    baud_command(115200),    {cpo::SET_DATASIZE, {8}}, {cpo::SET_PARITY, {1}},   {cpo::SET_STOPSIZE, {1}},
    {cpo::SET_CONTROL, {1}}, {cpo::SET_CONTROL, {7}},  {cpo::SET_CONTROL, {10}},
};

// Compares the server's whole record with the expected list, so an extra, missing or reordered
// command fails as surely as a wrong code.
TEST(Rfc2217Transport, SettingsReachTheServerWithTheirCodes) {
    Rfc2217TestServer server;
    auto port = open_transport(server.url(), 115200);
    auto* rfc = dynamic_cast<Rfc2217Transport*>(port.get());
    ASSERT_NE(rfc, nullptr);
    EXPECT_TRUE(rfc->com_port_accepted());
    EXPECT_EQ(server.commands(), kOpenSettings);
    // The server said both lines are off; nothing was changed to learn it.
    EXPECT_FALSE(port->dtr());
    EXPECT_FALSE(port->rts());

    port->set_baud(74880);
    port->set_baud(255); // value bytes that need IAC doubling
    port->set_dtr(false);
    port->set_dtr(true);
    port->set_rts(false);
    port->set_rts(true);
    port->discard_input();
    EXPECT_EQ(port->baud(), 255u);
    EXPECT_TRUE(port->dtr());
    EXPECT_TRUE(port->rts());

    std::vector<ReceivedCommand> expected = kOpenSettings;
    // For DTR the codes are 9 for off and 8 for on, for RTS 12 and 11. Purge value 1 names the
    // receive buffer alone, so pending output is not dropped.
    expected.insert(expected.end(), {baud_command(74880),
                                     baud_command(255),
                                     {cpo::SET_CONTROL, {9}},
                                     {cpo::SET_CONTROL, {8}},
                                     {cpo::SET_CONTROL, {12}},
                                     {cpo::SET_CONTROL, {11}},
                                     {cpo::PURGE_DATA, {1}}});
    EXPECT_EQ(server.commands(), expected);
}

TEST(Rfc2217Transport, CarriesEveryByteValueBothWays) {
    // Telnet treats carriage returns differently outside binary mode, where one must be followed
    // by NUL or LF. The data has to come through unchanged with either answer from the server.
    for (const bool binary : {true, false}) {
        ServerBehaviour behaviour;
        behaviour.binary = binary;
        Rfc2217TestServer server(behaviour);
        auto port = open_transport(server.url(), 921600);
        Bytes all = test::all_byte_values();
        // Adds the sequences that telnet escaping can damage: two 255 bytes in a row, each of
        // which is doubled on the wire, and a carriage return followed by NUL and by LF.
        all.insert(all.end(), {255, 255, 13, 0, 13, 10});
        port->write(all);
        port->flush_output();
        // A flushed write may still be on its way to the server, so the test waits for the full
        // count before it compares.
        ASSERT_TRUE(server.wait_for_data(all.size(), kGenerous)) << "binary " << binary;
        EXPECT_EQ(server.data(), all) << "binary " << binary;

        server.send_data(all);
        Bytes got(all.size());
        EXPECT_EQ(port->read_exact(got, kGenerous).count, all.size());
        EXPECT_EQ(got, all) << "binary " << binary;
    }
}

// Opens and drives a port on servers that leave out more and more answers. Missing replies may
// cost a bounded wait but must not turn into errors, and the port keeps reporting the levels and
// rate it was last given.
TEST(Rfc2217Transport, MissingAcknowledgementsNeverStallOrFail) {
    struct Case {
        const char* what;
        ServerBehaviour behaviour;
    };
    ServerBehaviour silent_control; // like ser2net on a pseudo-terminal
    silent_control.ack_control = false;
    ServerBehaviour no_acks;
    no_acks.ack_control = false;
    no_acks.ack_settings = false;
    ServerBehaviour no_telnet;
    no_telnet.answer_negotiation = false;
    no_telnet.ack_control = false;
    no_telnet.ack_settings = false;
    const Case cases[] = {{"no control acks", silent_control}, {"no acks", no_acks}, {"no negotiation", no_telnet}};
    for (const Case& c : cases) {
        Rfc2217TestServer server(c.behaviour);
        const auto start = Clock::now();
        auto port = open_transport(server.url(), 115200);
        // A reset sequence toggles the lines many times; only the first
        // unanswered one of a kind may wait (0.5 s), or this takes 10 s.
        for (int i = 0; i < 10; ++i) {
            port->set_dtr(i % 2 == 0);
            port->set_rts(i % 2 != 0);
        }
        port->set_baud(460800);
        port->discard_input();
        EXPECT_LT(Clock::now() - start, kGenerous) << c.what;
        EXPECT_EQ(port->baud(), 460800u);
        // The last round has i = 9, which sets DTR off and RTS on.
        EXPECT_FALSE(port->dtr());
        EXPECT_TRUE(port->rts());
        // 22 is made up of ten rounds with two line changes each, one rate change and one purge.
        // The commands are sent even when earlier ones went unanswered.
        ASSERT_TRUE(server.wait_for_commands(kOpenSettings.size() + 22, kGenerous)) << c.what;
        EXPECT_EQ(server.commands().back(), (ReceivedCommand{cpo::PURGE_DATA, {1}})) << c.what;
    }
}

// Runs with and without replies. With them, the purge answer marks where stale data ends. Without
// them there is no such mark, and still "fresh" has to be all that is read.
TEST(Rfc2217Transport, DiscardDropsWhatTheServerSentBeforeThePurge) {
    for (const bool acks : {true, false}) {
        ServerBehaviour behaviour;
        behaviour.ack_settings = acks;
        behaviour.ack_control = acks;
        Rfc2217TestServer server(behaviour);
        // Stale bytes go out before the DTR answer, and also right before the
        // purge answer: both were in flight when the client asked to purge.
        server.on_command([&](const ReceivedCommand& command) {
            if (command.code == cpo::SET_CONTROL || command.code == cpo::PURGE_DATA) {
                server.send_data(test::bytes_of("stale"));
            }
        });
        // The handler is in place before the open, whose own control commands set it off too, so
        // stale bytes are already coming in during the opening sequence.
        auto port = open_transport(server.url(), 115200);
        port->set_dtr(false);
        port->discard_input();
        server.send_data(test::bytes_of("fresh"));
        // The buffer is larger than "fresh", so the read goes on to its deadline and would also
        // pick up stale bytes arriving after it.
        Bytes got(16);
        const ReadResult result = port->read_exact(got, milliseconds(1000));
        EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(result.count)), "fresh")
            << (acks ? "with" : "without") << " replies";
    }
}

// Data sent before the close must be delivered first; the loss is reported by the next read. That
// read may take 30 s but has to end as soon as the connection does, and later calls give Gone as
// well.
TEST(Rfc2217Transport, ServerClosingIsGoneAtOnce) {
    Rfc2217TestServer server;
    auto port = open_transport(server.url(), 115200);
    server.send_data(test::bytes_of("last"));
    server.close_client();

    Bytes got(4);
    EXPECT_EQ(port->read_exact(got, kGenerous).count, 4u) << "bytes sent before the close are delivered";
    const auto start = Clock::now();
    const PortError gone = expect_port_error([&] { port->read_some(got, milliseconds(30000)); });
    EXPECT_LT(Clock::now() - start, kGenerous);
    EXPECT_EQ(gone.kind(), PortErrorKind::Gone);
    EXPECT_NE(std::string(gone.what()).find("vanished"), std::string::npos) << gone.what();
    EXPECT_EQ(expect_port_error([&] { port->set_dtr(false); }).kind(), PortErrorKind::Gone);
    EXPECT_EQ(expect_port_error([&] { port->write(got); }).kind(), PortErrorKind::Gone);
}

TEST(Rfc2217Transport, WritesAfterAnUnnoticedCloseEndInGone) {
    Rfc2217TestServer server;
    auto port = open_transport(server.url(), 115200);
    server.close_client();
    const Bytes chunk(1024, 0x42);
    const auto start = Clock::now();
    // The first write after the other side has closed can succeed, because TCP learns of the close
    // from the reset that comes back. Hence the loop. Should no write fail within 5 s, the lambda
    // returns and the missing error is recorded.
    const PortError gone = expect_port_error([&] {
        while (Clock::now() - start < kGenerous) {
            port->write(chunk);
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    EXPECT_EQ(gone.kind(), PortErrorKind::Gone) << gone.what();
}

// Opening has to sort refusals by what the server does. A banner saying the port is in use means
// Busy, while another banner before the close gives Io with the server's words in the message. A
// close without any text counts as Busy.
TEST(Rfc2217Transport, RefusalsAtOpenGiveTheirKind) {
    struct Case {
        const char* what;
        ServerBehaviour behaviour;
        PortErrorKind kind;
        const char* text;
    };
    ServerBehaviour taken;
    taken.banner_then_close = "Port already in use\r\n";
    ServerBehaviour closing;
    closing.banner_then_close = "Device open failure\r\n";
    // A server that speaks telnet but declines the COM-PORT option cannot set a rate or move the
    // lines, so opening fails and does not fall back to a plain byte stream.
    ServerBehaviour no_com_port;
    no_com_port.accept_com_port = false;
    ServerBehaviour silent_close;
    silent_close.close_at_once = true;
    // The server answers the request for 115200 with 9600. The reply counts as the real rate, so
    // the open is refused and the message names 9600.
    ServerBehaviour other_rate;
    other_rate.report_baud = 9600;
    const Case cases[] = {
        {"port taken", taken, PortErrorKind::Busy, "Port already in use"},
        {"closed with a reason", closing, PortErrorKind::Io, "Device open failure"},
        {"closed without a word", silent_close, PortErrorKind::Busy, "is busy"},
        {"telnet without RFC 2217", no_com_port, PortErrorKind::Unsupported, "COM-PORT"},
        {"rate refused", other_rate, PortErrorKind::Unsupported, "9600"},
    };
    for (const Case& c : cases) {
        Rfc2217TestServer server(c.behaviour);
        const PortError e = expect_port_error([&] { (void)open_transport(server.url(), 115200); });
        EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": " << e.what();
    }
}

// Holds the network port to the same deadline rules as a local one: an idle read lasts its full
// time, with 10 ms allowed for rounding, and a zero timeout only polls.
TEST(Rfc2217Transport, ReadsStopAtTheirDeadline) {
    Rfc2217TestServer server;
    auto port = open_transport(server.url(), 115200);
    Bytes buf(8);
    const auto start = Clock::now();
    const ReadResult idle = port->read_some(buf, milliseconds(200));
    const auto waited = Clock::now() - start;
    EXPECT_EQ(idle.stop, ReadStop::Timeout);
    EXPECT_GE(waited, milliseconds(190));
    EXPECT_LT(waited, kGenerous);
    EXPECT_EQ(port->read_some(buf, milliseconds(0)).stop, ReadStop::Timeout);
}

} // namespace
} // namespace zantool::serial
