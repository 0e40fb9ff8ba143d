/*
 * Drives a serial port on another machine over one TCP connection that carries both the port's
 * data and Telnet COM-PORT-OPTION commands. The constructor parses the name, connects, settles the
 * Telnet options and then sends the line settings, in that order. From then on input is taken in
 * by pump, which decodes it into rx_ and events; the handlers turn events into option states,
 * reply counts and line levels. No thread reads in the background, so a reply is noticed only
 * while some call is pumping. Once ended_ is set it stays set: bytes already buffered can still be
 * read, but other operations fail.
 */
#include "link/serial/rfc2217_transport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>

#include "link/serial/os_error.h"

namespace zantool::serial {
namespace {

// Upper limit of raw bytes taken by one receive, and so by one call of pump.
constexpr std::size_t RECEIVE_CHUNK = 4096;
// Consumed bytes at the front of the receive buffer are dropped past this.
constexpr std::size_t RX_COMPACT_THRESHOLD = 64 * 1024;
// Text a server sends before closing a refused connection, kept for the message.
constexpr std::size_t REFUSAL_TEXT_LIMIT = 200;
// Room for servers that report the rate their divider really gives. For 115200 the margin is 3456,
// so a reported 111744 to 118656 passes.
constexpr std::uint32_t BAUD_TOLERANCE_PERCENT = 3;
// flush_output has to ask again and again how much is unsent, so it never waits longer than this
// for input in between.
constexpr Millis DRAIN_POLL_STEP{2};

using namespace telnet;

// Makes one line of a server's text: each run of unprintable bytes becomes one space, and none is
// kept at either end. "\r\nPort\r\nbusy\r\n" becomes "Port busy".
std::string printable(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (text.size() >= REFUSAL_TEXT_LIMIT) {
            break;
        }
        if (std::isprint(byte) != 0) {
            text.push_back(static_cast<char>(byte));
        } else if (!text.empty() && text.back() != ' ') {
            text.push_back(' ');
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Only `text` is put into lower case, so `what` must be given in lower case already.
bool contains_no_case(std::string text, std::string_view what) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find(what) != std::string::npos;
}

// Network byte order, as the baud command needs it: 115200 is 0x0001C200 and gives 00 01 C2 00.
std::array<std::uint8_t, 4> be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Options we agree to perform when the server sends DO. COM-PORT is in this list and not in the
// next one because the client is the side that performs it; a WILL for it from the server is
// answered with DONT.
bool local_option_supported(std::uint8_t option) {
    return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
}

bool remote_option_supported(std::uint8_t option) { return option == OPT_BINARY || option == OPT_SGA; }

} // namespace

bool is_rfc2217_name(const std::string& name) {
    constexpr std::string_view scheme(RFC2217_SCHEME);
    // std::equal reads as many characters of the name as the scheme has, so a shorter name must be
    // turned away first.
    if (name.size() < scheme.size()) {
        return false;
    }
    return std::equal(scheme.begin(), scheme.end(), name.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

Rfc2217Address parse_rfc2217_name(const std::string& name) {
    const auto bad = [&](const std::string& why) {
        return PortError(PortErrorKind::BadName, name,
                         "bad port name '" + name + "': " + why + " (expected rfc2217://host:port)");
    };
    if (!is_rfc2217_name(name)) {
        throw bad("not an rfc2217:// name");
    }
    const std::string rest = name.substr(std::string_view(RFC2217_SCHEME).size());
    std::string host;
    std::string port_text;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) {
            throw bad("missing ']' after the IPv6 address");
        }
        host = rest.substr(1, close - 1);
        if (close + 1 >= rest.size() || rest[close + 1] != ':') {
            throw bad("no port number");
        }
        port_text = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) {
            throw bad("no port number");
        }
        host = rest.substr(0, colon);
        // The split is at the last colon, so "::1:4000" would give the host "::1". Without
        // brackets such a name is ambiguous, as the last group could belong to the address.
        if (host.find(':') != std::string::npos) {
            throw bad("an IPv6 address must be written in brackets");
        }
        port_text = rest.substr(colon + 1);
    }
    if (host.empty()) {
        throw bad("no host");
    }
    if (host.find_first_of("/?#@ ") != std::string::npos) {
        throw bad("unexpected character in the host");
    }
    unsigned value = 0;
    // The whole text must be consumed, so "4000x" is refused. Parsing into an unsigned lets 65536
    // be seen as too large before the cast to 16 bits could wrap it to 0.
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
        throw bad("port number must be 1 to 65535");
    }
    return Rfc2217Address{host, static_cast<std::uint16_t>(value)};
}

Rfc2217Transport::Rfc2217Transport(std::string name, std::uint32_t baud) : name_(std::move(name)) {
    const Rfc2217Address address = parse_rfc2217_name(name_);
    // Checked before connecting, so that a bad rate never occupies the server's port.
    if (baud == 0) {
        throw PortError(PortErrorKind::Unsupported, name_, "baud rate 0 is not a rate (port " + name_ + ")");
    }
    connect_to(address);
    try {
        // Must be set before negotiate, because send_line_settings sends the rate it finds in
        // baud_.
        baud_ = baud;
        negotiate(address);
    } catch (...) {
        close();
        throw;
    }
}

Rfc2217Transport::~Rfc2217Transport() { close(); }

void Rfc2217Transport::close() { socket_.close(); }

// Tells a port closed on our side from one the server ended: close() leads to an Io error here,
// while ended_ leads to Gone in throw_if_ended.
void Rfc2217Transport::require_open(const char* operation) const {
    if (!socket_.is_open()) {
        throw PortError(PortErrorKind::Io, name_,
                        std::string(operation) + " on port " + name_ + " failed: port is closed");
    }
}

// Every failure to connect becomes NotFound, as the port cannot be reached whatever the cause;
// only the message differs. socket_ is assigned on success alone.
void Rfc2217Transport::connect_to(const Rfc2217Address& address) {
    TcpSocket::Connection connection = TcpSocket::connect(address.host, address.port, CONNECT_TIMEOUT);
    const std::string where = address.host + ":" + std::to_string(address.port);
    switch (connection.failure) {
        case TcpSocket::ConnectFailure::None:
            socket_ = std::move(connection.socket);
            return;
        case TcpSocket::ConnectFailure::Unresolved:
            throw PortError(PortErrorKind::NotFound, name_,
                            "port " + name_ + " not found: cannot resolve host '" + address.host + "' (" +
                                connection.text + ")");
        case TcpSocket::ConnectFailure::Refused:
            throw PortError(PortErrorKind::NotFound, name_,
                            "port " + name_ + " not found: nothing listens at " + where);
        case TcpSocket::ConnectFailure::TimedOut:
            throw PortError(PortErrorKind::NotFound, name_,
                            "port " + name_ + " not found: cannot connect to " + where + " (no answer within " +
                                std::to_string(CONNECT_TIMEOUT.count() / 1000) + " s)");
        case TcpSocket::ConnectFailure::Other:
            break;
    }
    throw PortError(PortErrorKind::NotFound, name_,
                    "port " + name_ + " not found: cannot connect to " + where + " (" + connection.text + ")");
}

void Rfc2217Transport::negotiate(const Rfc2217Address& address) {
    try {
        negotiate_options(address);
        send_line_settings();
    } catch (const PortError&) {
        // An error while the connection still stands, such as a refused option or rate, goes to
        // the caller as it is. If the server has hung up, the error only shows where we noticed
        // it, so the server's own reason is looked for instead.
        if (!ended_) {
            throw;
        }
        throw_refusal(address);
    }
    if (ended_) {
        throw_refusal(address);
    }
}

void Rfc2217Transport::throw_refusal(const Rfc2217Address& address) {
    // ser2net and similar servers write a reason, then close, when the
    // port is taken by another client.
    collect_farewell();
    // rx_ holds decoded data, so Telnet commands do not get into the quoted reason.
    const std::string text =
        printable(std::vector<std::uint8_t>(rx_.begin() + static_cast<std::ptrdiff_t>(rx_head_), rx_.end()));
    const std::string reason = text.empty() ? "" : ": \"" + text + "\"";
    // A server that closes without a word while another client holds the
    // port (the virtual chip does) is taken as busy too.
    if (text.empty() || contains_no_case(text, "in use") || contains_no_case(text, "busy")) {
        throw PortError(PortErrorKind::Busy, name_, "port " + name_ + " is busy (in use by another program)" + reason);
    }
    throw PortError(PortErrorKind::Io, name_,
                    "the server at " + address.host + ":" + std::to_string(address.port) +
                        " closed the connection while opening port " + name_ + reason);
}

// Offers our options and asks for the server's in one send, then pumps until the important ones
// are answered or NEGOTIATION_WAIT is over.
void Rfc2217Transport::negotiate_options(const Rfc2217Address& address) {
    std::vector<std::uint8_t> out;
    for (const std::uint8_t option : {OPT_BINARY, OPT_SGA, OPT_COM_PORT}) {
        append_negotiation(out, WILL, option);
        // Marks the offer as pending, so that handle_negotiation takes the server's DO as the
        // answer to it and does not send WILL a second time.
        ours_[option].requested = true;
    }
    for (const std::uint8_t option : {OPT_BINARY, OPT_SGA}) {
        append_negotiation(out, DO, option);
        theirs_[option].requested = true;
    }
    send_bytes(out, WRITE_MARGIN, "negotiation");

    // SGA is left out: nothing later depends on its outcome, so it is not worth waiting for.
    const auto settled = [this] {
        return !ours_[OPT_COM_PORT].requested && !ours_[OPT_BINARY].requested && !theirs_[OPT_BINARY].requested;
    };
    const Deadline deadline(NEGOTIATION_WAIT);
    while (!settled() && !ended_ && !deadline.passed()) {
        pump(deadline.remaining());
    }
    throw_if_ended("negotiation");
    // Only an explicit refusal fails here. After a time-out `requested` is still set, and opening
    // goes on without the server's consent.
    if (!ours_[OPT_COM_PORT].requested && !ours_[OPT_COM_PORT].enabled) {
        throw PortError(PortErrorKind::Unsupported, name_,
                        "the server at " + address.host + ":" + std::to_string(address.port) +
                            " refused the COM-PORT option (RFC 2217); it cannot set baud or modem lines");
    }
}

void Rfc2217Transport::send_line_settings() {
    // Sent together, then the replies are awaited together: one round trip.
    // The two queries learn the modem lines without changing them.
    const auto rate = be32(baud_);
    const std::array<std::uint8_t, 1> datasize{cpo::DATASIZE_8};
    const std::array<std::uint8_t, 1> parity{cpo::PARITY_NONE};
    const std::array<std::uint8_t, 1> stopsize{cpo::STOPSIZE_1};
    const std::array<std::uint8_t, 1> no_flow{cpo::CONTROL_NO_FLOW};
    const std::array<std::uint8_t, 1> dtr_query{cpo::CONTROL_DTR_QUERY};
    const std::array<std::uint8_t, 1> rts_query{cpo::CONTROL_RTS_QUERY};
    const std::array<std::pair<std::uint8_t, std::span<const std::uint8_t>>, 7> settings{{
        {cpo::SET_BAUDRATE, rate},
        {cpo::SET_DATASIZE, datasize},
        {cpo::SET_PARITY, parity},
        {cpo::SET_STOPSIZE, stopsize},
        {cpo::SET_CONTROL, no_flow},
        {cpo::SET_CONTROL, dtr_query},
        {cpo::SET_CONTROL, rts_query},
    }};
    // Reply counts to reach, starting from those already seen. SET_CONTROL is sent three times, so
    // its target ends up three higher. The copy is taken before sending because send_bytes may
    // already take in replies.
    std::array<std::uint32_t, cpo::COMMAND_COUNT> wanted = acks_;
    baud_asked_ = baud_;
    baud_refused_ = 0;
    for (const auto& [command, value] : settings) {
        send_command(command, value, "opening");
        ++wanted[command];
    }
    // One deadline covers all the waits. Replies to later commands are counted while an earlier
    // one is awaited, so a single silent command does not make the others look unanswered.
    const Deadline acks(ACK_WAIT);
    for (const auto& [command, value] : settings) {
        wait_for_ack(command, wanted[command], acks.remaining());
    }
    throw_if_ended("opening");
    if (baud_refused_ != 0) {
        check_baud_reply(baud_refused_);
    }
}

// Receives from the socket directly because pump does nothing once ended_ is set. Events are
// dropped unhandled, as there is no one left to answer; only the text added to rx_ matters. It
// stops at the end of the stream, on silence or when the time is up.
void Rfc2217Transport::collect_farewell() {
    const Deadline deadline(NEGOTIATION_WAIT);
    std::array<std::uint8_t, RECEIVE_CHUNK> chunk{};
    while (socket_.is_open() && !deadline.passed()) {
        const TcpSocket::Ready ready = socket_.wait(false, deadline.remaining());
        if (!ready.readable) {
            return;
        }
        const TcpSocket::Io got = socket_.receive(chunk);
        if (got.status != TcpSocket::Status::Done) {
            return;
        }
        events_.clear();
        decoder_.feed(std::span<const std::uint8_t>(chunk.data(), got.bytes), rx_, events_);
    }
}

// Sends all bytes or throws. The budget covers the whole call and is checked only after a send
// made no progress, so at least one attempt is made even with a budget of zero.
void Rfc2217Transport::send_bytes(std::span<const std::uint8_t> bytes, Millis budget, const char* operation) {
    require_open(operation);
    const Deadline deadline(budget);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const TcpSocket::Io sent = socket_.send(bytes.subspan(done));
        if (sent.status == TcpSocket::Status::Done && sent.bytes > 0) {
            done += sent.bytes;
            continue;
        }
        if (sent.status == TcpSocket::Status::Failed) {
            // Recorded before throwing, so that negotiate can turn the failure into a refusal and
            // later operations report a lost connection.
            ended_ = true;
            end_text_ = sent.error.text;
            throw_socket_error(operation, sent.error);
        }
        if (deadline.passed()) {
            throw PortError(PortErrorKind::Io, name_,
                            std::string(operation) + " on port " + name_ + " stalled: " + std::to_string(done) +
                                " of " + std::to_string(bytes.size()) + " bytes sent in " +
                                std::to_string(budget.count()) + " ms");
        }
        // Keep reading while we wait, so that a server blocked on sending to
        // us cannot block us in turn.
        const TcpSocket::Ready ready = socket_.wait(true, deadline.remaining());
        if (ready.error) {
            throw_socket_error(operation, *ready.error);
        }
        if (ready.readable) {
            // This may handle replies in the middle of a send, which is why callers that wait for
            // a reply must work out its number before sending.
            pump(Millis{0});
            throw_if_ended(operation);
        }
    }
}

void Rfc2217Transport::send_command(std::uint8_t command, std::span<const std::uint8_t> value, const char* operation) {
    std::vector<std::uint8_t> payload;
    payload.push_back(command);
    payload.insert(payload.end(), value.begin(), value.end());
    std::vector<std::uint8_t> frame;
    append_subnegotiation(frame, OPT_COM_PORT, payload);
    send_bytes(frame, WRITE_MARGIN, operation);
}

// The target count is fixed before sending, since the reply may be counted while send_command
// still runs; taken afterwards, it would wait for one reply too many. A missing reply is no error
// here, only a lost connection is.
void Rfc2217Transport::send_setting(std::uint8_t command, std::span<const std::uint8_t> value, const char* operation) {
    throw_if_ended(operation);
    const std::uint32_t wanted = acks_[command] + 1;
    send_command(command, value, operation);
    wait_for_ack(command, wanted, ACK_WAIT);
    throw_if_ended(operation);
}

// Replies carry no sequence number, so they are matched by counting them per command. False means
// that the reply was not waited for or did not come, and the caller decides whether that matters.
bool Rfc2217Transport::wait_for_ack(std::uint8_t command, std::uint32_t acks_wanted, Millis budget) {
    if (ack_missing_[command]) {
        // This server does not answer this kind of setting; still take in
        // what has already arrived so the state stays current.
        pump(Millis{0});
        return false;
    }
    const Deadline deadline(budget);
    while (acks_[command] < acks_wanted) {
        if (ended_ || deadline.passed()) {
            // Silence is held against the server only while the connection stands. After that,
            // settings of this kind no longer cost ACK_WAIT each, until handle_reply sees such a
            // reply and clears the mark.
            if (!ended_) {
                ack_missing_[command] = true;
            }
            return false;
        }
        pump(deadline.remaining());
    }
    return true;
}

// Does at most one receive. True does not promise new data: it is also returned when the
// connection has just ended, or when only Telnet commands came. Callers therefore check ended_,
// buffered() or the counts again.
bool Rfc2217Transport::pump(Millis wait) {
    if (!socket_.is_open() || ended_) {
        return false;
    }
    const TcpSocket::Ready ready = socket_.wait(false, wait);
    if (ready.error) {
        throw_socket_error("waiting for data", *ready.error);
    }
    if (!ready.readable) {
        return false;
    }
    std::array<std::uint8_t, RECEIVE_CHUNK> chunk{};
    const TcpSocket::Io got = socket_.receive(chunk);
    switch (got.status) {
        case TcpSocket::Status::Closed:
            ended_ = true;
            return true;
        case TcpSocket::Status::WouldBlock:
            return false;
        case TcpSocket::Status::Failed:
            ended_ = true;
            end_text_ = got.error.text;
            return true;
        case TcpSocket::Status::Done:
            break;
    }
    const std::size_t n = got.bytes;
    // The buffer is shortened only here, before decoding, so the positions stored in the new
    // events still fit rx_ when they are handled. Erasing past a threshold, not after each read,
    // saves moving the unread rest every time.
    if (rx_head_ == rx_.size()) {
        rx_.clear();
        rx_head_ = 0;
    } else if (rx_head_ > RX_COMPACT_THRESHOLD) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rx_head_));
        rx_head_ = 0;
    }
    events_.clear();
    decoder_.feed(std::span<const std::uint8_t>(chunk.data(), n), rx_, events_);
    for (const Event& event : events_) {
        handle(event);
    }
    return true;
}

void Rfc2217Transport::handle(const Event& event) {
    if (event.kind == Event::Kind::Negotiation) {
        handle_negotiation(event.verb, event.option);
    } else if (event.option == OPT_COM_PORT) {
        handle_reply(event);
    }
}

// Answers only requests that change a state or that we decline. Answering a mere confirmation
// could start an endless exchange of WILL and DO between the two sides.
void Rfc2217Transport::handle_negotiation(std::uint8_t verb, std::uint8_t option) {
    std::vector<std::uint8_t> answer;
    OptionState& ours = ours_[option];
    OptionState& theirs = theirs_[option];
    switch (verb) {
        case DO:
            if (!local_option_supported(option)) {
                append_negotiation(answer, WONT, option);
            } else if (!ours.enabled) {
                // Without a pending offer the server asked first and needs our WILL; with one,
                // this DO is already the reply to it.
                if (!ours.requested) {
                    append_negotiation(answer, WILL, option);
                }
                ours.enabled = true;
            }
            ours.requested = false;
            break;
        case DONT:
            // A DONT that refuses a pending offer needs no answer, as the option was never on.
            if (ours.enabled) {
                append_negotiation(answer, WONT, option);
            }
            ours = {};
            break;
        case WILL:
            if (!remote_option_supported(option)) {
                append_negotiation(answer, DONT, option);
            } else if (!theirs.enabled) {
                if (!theirs.requested) {
                    append_negotiation(answer, DO, option);
                }
                theirs.enabled = true;
            }
            theirs.requested = false;
            break;
        case WONT:
            if (theirs.enabled) {
                append_negotiation(answer, DONT, option);
            }
            theirs = {};
            break;
        default:
            break;
    }
    // Each direction has its own binary mode: the server's setting governs decoding here, while
    // ours governs the encoding in write.
    decoder_.set_binary(theirs_[OPT_BINARY].enabled);
    if (!answer.empty() && socket_.is_open()) {
        // Small and rare; a full send buffer here means the link is dead
        // anyway and the next operation reports it.
        (void)socket_.send(answer);
    }
}

// Counts a reply for wait_for_ack and takes over the state it reports. Subtracting the offset
// gives back the command: 101 becomes 1, SET_BAUDRATE, and 112 becomes 12, PURGE_DATA.
void Rfc2217Transport::handle_reply(const Event& event) {
    if (event.payload.empty() || event.payload[0] < cpo::SERVER_REPLY_OFFSET) {
        return;
    }
    const std::uint8_t command = static_cast<std::uint8_t>(event.payload[0] - cpo::SERVER_REPLY_OFFSET);
    // Also keeps the index within acks_ and ack_missing_.
    if (command >= cpo::COMMAND_COUNT) {
        return; // notifications (line and modem state, flow control): not needed
    }
    ++acks_[command];
    ack_missing_[command] = false;
    // One code byte and four bytes of rate. The comparison is done in 64 bits, as a high rate
    // times 100 would overflow 32. A reported 0 names no rate and is not taken as a refusal.
    if (command == cpo::SET_BAUDRATE && event.payload.size() == 5) {
        const std::uint32_t reported = (std::uint32_t{event.payload[1]} << 24) |
                                       (std::uint32_t{event.payload[2]} << 16) |
                                       (std::uint32_t{event.payload[3]} << 8) | std::uint32_t{event.payload[4]};
        const std::uint64_t diff = reported > baud_asked_ ? reported - baud_asked_ : baud_asked_ - reported;
        if (reported != 0 && diff * 100 > std::uint64_t{baud_asked_} * BAUD_TOLERANCE_PERCENT) {
            // Only noted here; set_baud and send_line_settings raise the error once their wait is
            // over, so the other events of this batch are still handled.
            baud_refused_ = reported;
        }
    }
    // The server's word replaces the level recorded by set_dtr or set_rts. Replies to the opening
    // queries arrive here too, and other values, such as the one for flow control, leave both
    // lines as they are.
    if (command == cpo::SET_CONTROL && event.payload.size() == 2) {
        switch (event.payload[1]) {
            case cpo::CONTROL_DTR_ON:
                dtr_ = true;
                break;
            case cpo::CONTROL_DTR_OFF:
                dtr_ = false;
                break;
            case cpo::CONTROL_RTS_ON:
                rts_ = true;
                break;
            case cpo::CONTROL_RTS_OFF:
                rts_ = false;
                break;
            default:
                break;
        }
    }
    if (command == cpo::PURGE_DATA) {
        // Bytes before the reply in the stream were sent before the purge.
        rx_head_ = std::max(rx_head_, std::min(event.data_pos, rx_.size()));
    }
}

// Throws in every case; callers have already found baud_refused_ to be set.
void Rfc2217Transport::check_baud_reply(std::uint32_t reported) {
    throw PortError(PortErrorKind::Unsupported, name_,
                    "baud rate " + std::to_string(baud_asked_) + " is not supported by port " + name_ +
                        " (the server set " + std::to_string(reported) + ")");
}

void Rfc2217Transport::throw_if_ended(const char* operation) {
    if (ended_) {
        throw gone_error(name_, std::string(operation) + ": connection closed by the server" +
                                    (end_text_.empty() ? "" : ": " + end_text_));
    }
}

// Keeps a vanished connection (Gone) apart from other socket failures (Io), so that callers can
// react to each by its kind.
void Rfc2217Transport::throw_socket_error(const char* operation, const SocketError& error) {
    if (error.gone) {
        throw gone_error(name_, std::string(operation) + ": " + error.text);
    }
    throw PortError(PortErrorKind::Io, name_, std::string(operation) + " on port " + name_ + " failed: " + error.text);
}

void Rfc2217Transport::set_baud(std::uint32_t baud) {
    require_open("setting the baud rate");
    if (baud == 0) {
        throw PortError(PortErrorKind::Unsupported, name_, "baud rate 0 is not a rate (port " + name_ + ")");
    }
    // Both must be set before sending: handle_reply compares the reported rate with baud_asked_,
    // and an old refusal would otherwise be blamed on this request.
    baud_asked_ = baud;
    baud_refused_ = 0;
    send_setting(cpo::SET_BAUDRATE, be32(baud), "setting the baud rate");
    if (baud_refused_ != 0) {
        check_baud_reply(baud_refused_);
    }
    // Reached when the server confirmed the rate or sent no reply. After a refusal baud_ keeps its
    // former value.
    baud_ = baud;
}

void Rfc2217Transport::set_dtr(bool level) {
    require_open("setting DTR");
    const std::array<std::uint8_t, 1> value{level ? cpo::CONTROL_DTR_ON : cpo::CONTROL_DTR_OFF};
    // Stored before sending, so that a reply handled inside send_setting has the last word. If the
    // server does not answer, the requested level stands.
    dtr_ = level;
    send_setting(cpo::SET_CONTROL, value, "setting DTR");
}

void Rfc2217Transport::set_rts(bool level) {
    require_open("setting RTS");
    const std::array<std::uint8_t, 1> value{level ? cpo::CONTROL_RTS_ON : cpo::CONTROL_RTS_OFF};
    // Stored before sending for the same reason as in set_dtr.
    rts_ = level;
    send_setting(cpo::SET_CONTROL, value, "setting RTS");
}

void Rfc2217Transport::write(std::span<const std::uint8_t> data) {
    require_open("write");
    throw_if_ended("write");
    if (data.empty()) {
        return;
    }
    std::vector<std::uint8_t> encoded;
    append_data(encoded, data, ours_[OPT_BINARY].enabled);
    send_bytes(encoded, write_budget(data.size(), baud_), "write");
    // Adds to what is still queued at the far end: two writes of 10 ms each, made at once, end 20
    // ms from now, while after a pause the count starts from the present. The caller's byte count
    // is used, as the Telnet encoding does not go out on the serial line.
    wire_idle_at_ = std::max(wire_idle_at_, Clock::now()) + wire_time(data.size(), baud_);
}

// Returns as soon as there is any data, so a count below the buffer's size still comes with
// Complete. An empty buffer returns at once without touching the socket.
ReadResult Rfc2217Transport::read_some(std::span<std::uint8_t> buf, Millis timeout) {
    require_open("read");
    if (buf.empty()) {
        return {};
    }
    const Deadline deadline(timeout);
    // Take in what is already there even with a zero time-out.
    if (buffered() == 0) {
        pump(Millis{0});
    }
    while (buffered() == 0) {
        // Checked only while nothing is buffered, so bytes that came before the server hung up are
        // delivered before the error.
        throw_if_ended("read");
        if (deadline.passed()) {
            return {0, ReadStop::Timeout};
        }
        // May bring in Telnet commands alone, so the loop goes by buffered() and not by the
        // result.
        pump(deadline.remaining());
    }
    const std::size_t count = std::min(buf.size(), buffered());
    std::copy_n(rx_.begin() + static_cast<std::ptrdiff_t>(rx_head_), count, buf.begin());
    rx_head_ += count;
    return {count, ReadStop::Complete};
}

void Rfc2217Transport::flush_output() {
    require_open("flush");
    throw_if_ended("flush");
    // First until the server has taken every byte, then until those bytes
    // have had the time to leave its port at the baud rate in force.
    const Millis budget = write_budget(0, baud_) +
                          std::chrono::ceil<Millis>(std::max(wire_idle_at_ - Clock::now(), Clock::duration::zero()));
    const Deadline deadline(budget);
    // Where the system cannot tell (Windows), the wire time alone is waited.
    for (auto unsent = socket_.unsent(); unsent && *unsent > 0; unsent = socket_.unsent()) {
        if (deadline.passed()) {
            throw PortError(PortErrorKind::Io, name_,
                            "output of port " + name_ + " did not drain within " + std::to_string(budget.count()) +
                                " ms");
        }
        // Pumping instead of sleeping keeps taking in input and notices a connection that ends
        // during the drain.
        pump(std::min(deadline.remaining(), DRAIN_POLL_STEP));
        throw_if_ended("flush");
    }
    // The sleep is cut off at the deadline, so time spent on unsent bytes is not added on top of
    // the budget.
    const auto idle = std::min(wire_idle_at_, deadline.end());
    if (idle > Clock::now()) {
        std::this_thread::sleep_until(idle);
    }
}

void Rfc2217Transport::discard_input() {
    require_open("discard input");
    const std::array<std::uint8_t, 1> value{cpo::PURGE_RECEIVE};
    // Taken before sending, as in send_setting. That method is not used here because the outcome
    // of the wait decides what happens next.
    const std::uint32_t wanted = acks_[cpo::PURGE_DATA] + 1;
    throw_if_ended("discard input");
    send_command(cpo::PURGE_DATA, value, "discard input");
    // When the reply did come, handle_reply has already moved rx_head_ to its place in the stream,
    // and bytes that followed it are kept.
    if (!wait_for_ack(cpo::PURGE_DATA, wanted, ACK_WAIT)) {
        // No reply to mark the point: drop what has arrived up to now,
        // within a bound in case the port keeps talking.
        const Deadline drain(ACK_WAIT);
        while (!drain.passed() && pump(Millis{0})) {}
        rx_head_ = rx_.size();
    }
    throw_if_ended("discard input");
}

} // namespace zantool::serial
