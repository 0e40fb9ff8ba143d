/*
 * Serves one TCP host on a background thread, splitting its Telnet stream into plain bytes for the
 * inbox and commands that are acted on or answered at once. Received data goes from serve through
 * feed to the inbox, tagged with the baud in force, while chip output goes through write and
 * shares send_raw with the protocol answers. The mutex guards the client descriptor and keeps each
 * outgoing message whole. The constructor already listens, but no host is served until start runs.
 * Once vanish is called, no further host is accepted.
 */
#include "rfc2217_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vchip {

namespace {

// feed tests for the four negotiation verbs as one range, so kWill to kDont must stay consecutive.
enum : std::uint8_t {
    kSe = 240,
    kSb = 250,
    kWill = 251,
    kWont = 252,
    kDo = 253,
    kDont = 254,
    kIac = 255,
};
enum : std::uint8_t { kOptBinary = 0, kOptSga = 3, kOptComPort = 44 };

// COM-PORT-OPTION commands (client to server); the server answers +100.
enum : std::uint8_t {
    kSetBaud = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kFlowSuspend = 8,
    kFlowResume = 9,
    kSetLinestateMask = 10,
    kSetModemstateMask = 11,
    kPurgeData = 12,
};
constexpr std::uint8_t kServerOffset = 100;

// SET-CONTROL values.
enum : std::uint8_t {
    kCtlFlowQuery = 0,
    kCtlFlowNone = 1,
    kCtlBreakQuery = 4,
    kCtlBreakOff = 6,
    kCtlDtrQuery = 7,
    kCtlDtrOn = 8,
    kCtlDtrOff = 9,
    kCtlRtsQuery = 10,
    kCtlRtsOn = 11,
    kCtlRtsOff = 12,
};

// Most significant byte first, as the baud field travels: 115200 is 0x0001C200 and goes out as 00
// 01 C2 00.
void put_be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

} // namespace

Rfc2217Server::Rfc2217Server(const std::string& host_port, Inbox& inbox) : inbox_(inbox) {
    // The split is at the last colon: localhost:4000 gives host localhost and port 4000. The port
    // must be a number, since AI_NUMERICSERV rules out service names.
    const auto colon = host_port.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("--rfc2217: expected HOST:PORT, got '" + host_port + "'");
    host_ = host_port.substr(0, colon);
    const std::string port_text = host_port.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host_.c_str(), port_text.c_str(), &hints, &res) != 0 || !res)
        throw std::runtime_error("--rfc2217: cannot resolve '" + host_port + "'");
    listen_fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    // Without this, a restart on the same port could fail while connections of the previous run
    // are still in TIME_WAIT.
    setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int rc = bind(listen_fd_.get(), res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0 || listen(listen_fd_.get(), 4) != 0) {
        const std::string why = std::strerror(errno);
        throw std::runtime_error("--rfc2217: cannot listen on " + host_port + ": " + why);
    }
    // With port 0 the kernel picks the port, so it is read back here for url() to report the real
    // one.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
}

// The thread is joined before the client is closed, so serve is no longer using the descriptor.
Rfc2217Server::~Rfc2217Server() {
    stop();
    drop_client(false);
}

std::string Rfc2217Server::url() const { return "rfc2217://" + host_ + ":" + std::to_string(port_); }

void Rfc2217Server::start(LinesHandler on_lines) {
    // The handler is stored before the thread exists, because the first connection already calls
    // it from there.
    on_lines_ = std::move(on_lines);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

// Does nothing if the thread never started or was already joined. It must not be called from the
// lines handler: that runs on the serving thread, which would then be joining itself.
void Rfc2217Server::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

std::optional<std::uint32_t> Rfc2217Server::host_baud() const {
    // One load, so the value tested is the value returned even if the serving thread changes it in
    // between. Zero stands for a host that has not set a rate.
    const std::uint32_t b = host_baud_;
    if (b == 0) return std::nullopt;
    return b;
}

// The handler gets both levels on every call, changed or not, and runs on the serving thread.
void Rfc2217Server::set_lines(bool dtr, bool rts) {
    dtr_ = dtr;
    rts_ = rts;
    if (on_lines_) on_lines_(dtr, rts);
}

void Rfc2217Server::drop_client(bool reset) {
    // The mutex is not recursive, so callers must have released it. This can also wait for a send
    // in progress.
    std::lock_guard lock(mu_);
    if (!client_) return;
    if (reset) {
        // Linger 0: the host sees a reset connection, not an orderly end.
        linger l{1, 0};
        setsockopt(client_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    client_.reset();
}

void Rfc2217Server::vanish() {
    // Set before anything is closed, so that feed stops parsing and serve stops accepting even in
    // the middle of a pass.
    vanished_ = true;
    {
        // Stop serving first, so a host that sees the reset cannot get in again.
        std::lock_guard lock(mu_);
        listen_fd_.reset();
    }
    drop_client(true);
}

void Rfc2217Server::on_connect(quorben::os::FileDescriptor fd) {
    // Small answers and 2 ms slices of chip output should leave at once instead of waiting to be
    // merged.
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard lock(mu_);
        client_ = std::move(fd);
    }
    // Parser state, agreed options and baud belong to one connection. Bytes the previous host left
    // in the inbox are discarded too, and both lines start released.
    tn_ = Tn::Data;
    sb_.clear();
    std::fill(std::begin(client_will_), std::end(client_will_), false);
    std::fill(std::begin(server_will_), std::end(server_will_), false);
    host_baud_ = 0;
    inbox_.clear_bytes();
    set_lines(false, false);
}

void Rfc2217Server::serve(std::stop_token stop) {
    std::uint8_t buf[4096];
    while (!stop.stop_requested()) {
        int client;
        int listener;
        {
            // The numbers are copied so that poll runs without the lock; otherwise the chip's
            // writes would wait for up to 100 ms behind an idle poll.
            std::lock_guard lock(mu_);
            client = client_.get();
            listener = listen_fd_.get();
        }
        // poll skips negative descriptors, so the same array serves with no client or with the
        // listener closed.
        pollfd p[2] = {{client, POLLIN | POLLRDHUP, 0}, {listener, POLLIN, 0}};
        // 100 ms: how long a stop waits for this thread.
        if (poll(p, 2, 100) <= 0) continue;
        // The client first: a host that closes and reconnects at once must
        // find the old connection gone before the new one is looked at.
        if (client >= 0 && p[0].revents) {
            const ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0) {
                drop_client(false);
                set_lines(false, false);
                host_baud_ = 0;
            } else {
                feed(buf, static_cast<std::size_t>(n));
            }
        }
        // vanished_ is checked again because feed, just above, may have closed the listener whose
        // number was copied earlier.
        if (listener >= 0 && (p[1].revents & POLLIN) && !vanished_) {
            quorben::os::FileDescriptor fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd) continue;
            bool busy;
            {
                std::lock_guard lock(mu_);
                busy = client_.valid();
            }
            if (busy) {
                // The old client may have gone with its last bytes and its end
                // not read yet: take them now, then look again.
                const int cur = client_.get();
                while (true) {
                    const ssize_t n = recv(cur, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) {
                        feed(buf, static_cast<std::size_t>(n));
                        continue;
                    }
                    // When the read would merely block, the old client is still connected: it
                    // keeps its place and the newcomer is turned away.
                    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        drop_client(false);
                        set_lines(false, false);
                        busy = false;
                    }
                    break;
                }
            }
            // One client at a time: a second one is closed at once.
            if (!busy && !vanished_) on_connect(std::move(fd));
        }
    }
}

// The state lives in tn_, verb_ and sb_, so a sequence cut between two reads continues in the next
// call. Plain bytes gather in data_ and go to the inbox in batches: 41 FF FF 42 arrives there as
// 41 FF 42.
void Rfc2217Server::feed(const std::uint8_t* data, std::size_t n) {
    data_.clear();
    auto flush_data = [&] {
        if (data_.empty()) return;
        // A batch carries one baud for all its bytes, which is why it must be flushed before a
        // setting changes. When push_bytes returns false, the connection is reset and serving
        // ends.
        if (!inbox_.push_bytes(data_, host_baud_)) {
            data_.clear();
            vanish();
            return;
        }
        data_.clear();
    };
    for (std::size_t i = 0; i < n && !vanished_; ++i) {
        const std::uint8_t b = data[i];
        switch (tn_) {
            case Tn::Data:
                if (b == kIac)
                    tn_ = Tn::Iac;
                else
                    data_.push_back(b);
                break;
            case Tn::Iac:
                if (b == kIac) {
                    data_.push_back(kIac);
                    tn_ = Tn::Data;
                } else if (b == kSb) {
                    sb_.clear();
                    tn_ = Tn::Sb;
                } else if (b >= kWill && b <= kDont) {
                    verb_ = b;
                    tn_ = Tn::Verb;
                } else {
                    tn_ = Tn::Data; // NOP, AYT, ...: nothing to do
                }
                break;
            case Tn::Verb:
                flush_data();
                on_option(verb_, b);
                tn_ = Tn::Data;
                break;
            case Tn::Sb:
                if (b == kIac)
                    tn_ = Tn::SbIac;
                else if (sb_.size() < 64)
                    sb_.push_back(b);
                break;
            case Tn::SbIac:
                if (b == kSe) {
                    // Settings take effect between the bytes around them.
                    flush_data();
                    on_subnegotiation(sb_);
                    tn_ = Tn::Data;
                } else {
                    if (sb_.size() < 64) sb_.push_back(b); // IAC IAC inside: one 0xFF
                    tn_ = Tn::Sb;
                }
                break;
        }
    }
    if (!vanished_) flush_data();
}

void Rfc2217Server::on_option(std::uint8_t verb, std::uint8_t option) {
    const bool wanted = option == kOptBinary || option == kOptSga || option == kOptComPort;
    // WILL/WONT speak of the client's side, DO/DONT of ours. Answer only a
    // change of state, or the negotiation would loop.
    bool& agreed = (verb == kWill || verb == kWont) ? client_will_[option] : server_will_[option];
    const bool asks_on = verb == kWill || verb == kDo;
    const std::uint8_t yes = (verb == kWill || verb == kWont) ? kDo : kWill;
    const std::uint8_t no = (verb == kWill || verb == kWont) ? kDont : kWont;
    if (asks_on && wanted) {
        if (!agreed) {
            agreed = true;
            send_raw({kIac, yes, option});
        }
    } else if (asks_on) {
        // A refusal leaves the state off, so each new request for an unsupported option is refused
        // again.
        send_raw({kIac, no, option});
    } else if (agreed) {
        agreed = false;
        send_raw({kIac, no, option});
    }
}

void Rfc2217Server::on_subnegotiation(const std::vector<std::uint8_t>& sb) {
    // Layout is option, command, value. The size check also keeps the sb.begin() + 2 below within
    // the buffer.
    if (sb.size() < 2 || sb[0] != kOptComPort) return;
    const std::uint8_t cmd = sb[1];
    const std::vector<std::uint8_t> value(sb.begin() + 2, sb.end());
    switch (cmd) {
        case kSetBaud: {
            if (value.size() == 4) {
                // The bytes 00 0E 10 00 give 0x000E1000, which is 921600. Widening first keeps the
                // shift by 24 out of the sign bit of int.
                const std::uint32_t baud = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                                           (std::uint32_t{value[2]} << 8) | value[3];
                // Zero is a query: the rate stays and the answer reports it, as it does for a
                // value that is not four bytes long. Before any rate is set, the answer is 0.
                if (baud != 0) host_baud_ = baud;
            }
            std::vector<std::uint8_t> v;
            put_be32(v, host_baud_);
            reply(cmd, v);
            break;
        }
        case kSetDataSize:
            // Zero or a missing value asks for the current size and gets 8. Other sizes are echoed
            // without being stored, so a later query still gets 8.
            reply(cmd, {static_cast<std::uint8_t>(value.empty() || value[0] == 0 ? 8 : value[0])});
            break;
        case kSetParity:
        case kSetStopSize:
            // In both commands 1 is the default reported to a query: no parity, or one stop bit.
            reply(cmd, {static_cast<std::uint8_t>(value.empty() || value[0] == 0 ? 1 : value[0])});
            break;
        case kSetControl: {
            const std::uint8_t c = value.empty() ? 0 : value[0];
            // The answer echoes the request unless a query below replaces it with the present
            // state. Controls not listed are therefore acknowledged without effect.
            std::uint8_t state = c;
            switch (c) {
                case kCtlDtrOn:
                    // A request moves one line, so the other is passed at its stored level. A host
                    // that changes both causes two handler calls, with the intermediate state
                    // visible.
                    set_lines(true, rts_);
                    break;
                case kCtlDtrOff:
                    set_lines(false, rts_);
                    break;
                case kCtlRtsOn:
                    set_lines(dtr_, true);
                    break;
                case kCtlRtsOff:
                    set_lines(dtr_, false);
                    break;
                case kCtlDtrQuery:
                    state = dtr_ ? kCtlDtrOn : kCtlDtrOff;
                    break;
                case kCtlRtsQuery:
                    state = rts_ ? kCtlRtsOn : kCtlRtsOff;
                    break;
                case kCtlFlowQuery:
                    state = kCtlFlowNone;
                    break;
                case kCtlBreakQuery:
                    state = kCtlBreakOff;
                    break;
                default:
                    break;
            }
            reply(cmd, {state});
            break;
        }
        case kPurgeData: {
            const std::uint8_t what = value.empty() ? 0 : value[0];
            // 1: data from the chip not yet delivered; 2: data for the chip not yet taken.
            if (what == 1 || what == 3) inbox_.purge_chip_output();
            if (what == 2 || what == 3) inbox_.clear_bytes();
            reply(cmd, {what});
            break;
        }
        case kFlowSuspend:
        // Accepted without effect or answer.
        case kFlowResume:
            break;
        case kSetLinestateMask:
        case kSetModemstateMask:
            // The mask is echoed but not kept; an empty request is answered with 0.
            reply(cmd, value.empty() ? std::vector<std::uint8_t>{0} : value);
            break;
        default:
            break;
    }
}

void Rfc2217Server::reply(std::uint8_t code, const std::vector<std::uint8_t>& value) {
    // The answer to a baud of 115200 is FF FA 2C 65 00 01 C2 00 FF F0, where 65 is command 1 plus
    // 100. A 0xFF inside the value is doubled, or the host would read it as the start of a
    // command.
    std::vector<std::uint8_t> out{kIac, kSb, kOptComPort, static_cast<std::uint8_t>(code + kServerOffset)};
    for (std::uint8_t b : value) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
    out.push_back(kIac);
    out.push_back(kSe);
    send_raw(out);
}

// Data bytes of 0xFF are doubled here, so callers pass raw bytes. With no client connected, the
// output is discarded.
void Rfc2217Server::write(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size() + 8);
    for (std::uint8_t b : bytes) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
    send_raw(out);
}

void Rfc2217Server::send_raw(const std::vector<std::uint8_t>& bytes) {
    // Held for the whole message, waits included, so chip output and protocol answers from
    // different threads cannot cut into each other.
    std::lock_guard lock(mu_);
    // One deadline covers the whole buffer; partial progress does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + kWriteWait;
    std::size_t at = 0;
    while (client_ && at < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by
        // default end the process. A short send advances at, and the loop goes on from there.
        const ssize_t n = ::send(client_.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return; // the reader sees the broken connection and drops it
        // A host that does not read for kWriteWait loses what does not fit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{client_.get(), POLLOUT, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
}

} // namespace vchip
