// The RFC 2217 client under bytes from a remote server. The input is what a
// scripted server on 127.0.0.1 sends, in segments split at "|~|". The body is
// linked with -Wl,--wrap=poll: whenever the client looks for server bytes and
// none are waiting, the server sends its next segment, or ends the connection
// once the script is spent. So every wait of the client ends at once, and a
// run does not depend on timing.
//
// The client opens the port, runs a fixed round of operations (reads, baud
// rate, modem lines, purge, write) and reads to the end of the connection.
//   - Nothing but PortError leaves the client; no crash, no hang.
//   - It answers each negotiation of the server at most once: no loops.
//   - Negotiation never wedges: COM-PORT ends as the server last asked it to
//     (DO: on, DONT: off).
//   - It never hands out more data bytes than the server sent.
#include "bodies.h"
#include "link/serial/rfc2217_transport.h"
#include "link/serial/telnet_codec.h"

#include <arpa/inet.h>
#include <array>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeout);
extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeout);

namespace quorben::fuzz {

namespace {

using namespace zantool::serial;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kSegmentMark = "|~|";
// The server sends from the client's own thread, so a segment must fit the
// socket buffers; longer input is cut.
constexpr std::size_t kMaxScript = 64 * 1024;
// What the client asks at open, before any answer: WILL BINARY, SGA and
// COM-PORT, DO BINARY and SGA.
constexpr std::size_t kOpeningNegotiations = 5;

// One listening socket for the life of the process.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;

    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        check(fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 && ::listen(fd, 8) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0,
              "listening on 127.0.0.1");
        port = ntohs(address.sin_port);
    }

    // The connection the client has made (it is queued once connect returns).
    int take(int wait_ms) const {
        pollfd p{fd, POLLIN, 0};
        if (__real_poll(&p, 1, wait_ms) <= 0) return -1;
        const int server = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Each segment goes out at once, not held back for the last one's ACK.
        const int one = 1;
        if (server >= 0) ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return server;
    }
};

const Listener& listener() {
    static const Listener instance;
    return instance;
}

class Script {
public:
    explicit Script(Input input) {
        const std::string_view text(reinterpret_cast<const char*>(input.data()), std::min(input.size(), kMaxScript));
        std::size_t from = 0;
        for (;;) {
            const std::size_t mark = text.find(kSegmentMark, from);
            const std::string_view piece = text.substr(from, mark == std::string_view::npos ? mark : mark - from);
            if (!piece.empty()) segments_.emplace_back(piece.begin(), piece.end());
            if (mark == std::string_view::npos) break;
            from = mark + kSegmentMark.size();
        }
    }

    ~Script() {
        if (server_ < 0) server_ = listener().take(0); // a client that never looked for an answer
        if (server_ >= 0) ::close(server_);
    }

    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // The client is about to wait for bytes on `client`.
    void on_client_poll(int client) {
        ++polls_;
        if (server_ < 0) server_ = listener().take(5000);
        check(server_ >= 0, "the client's connection arrives");
        drain();
        pollfd p{client, POLLIN, 0};
        if (__real_poll(&p, 1, 0) > 0) return;
        if (next_ < segments_.size()) {
            send_all(segments_[next_++]);
        } else if (!ended_) {
            ::shutdown(server_, SHUT_WR);
            ended_ = true;
        }
    }

    std::size_t polls() const { return polls_; }
    bool spent() const { return ended_; }
    const Bytes& sent() const { return sent_; }
    const Bytes& from_client() {
        drain();
        return from_client_;
    }

private:
    void send_all(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(server_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return; // the client has gone
            done += static_cast<std::size_t>(n);
        }
        sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    }

    void drain() {
        if (server_ < 0) return;
        std::array<std::uint8_t, 4096> buf{};
        ssize_t n = 0;
        while ((n = ::recv(server_, buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
            from_client_.insert(from_client_.end(), buf.begin(), buf.begin() + n);
    }

    std::vector<Bytes> segments_;
    std::size_t next_ = 0;
    int server_ = -1;
    bool ended_ = false;
    std::size_t polls_ = 0;
    Bytes sent_;
    Bytes from_client_;
};

Script* active_script = nullptr;

struct Commands {
    std::size_t negotiations = 0;
    int last_com_port_verb = -1; // DO or DONT from the server, -1 when it said neither
    std::size_t data_bytes = 0;
};

Commands commands_in(const Bytes& stream) {
    telnet::Decoder decoder;
    Bytes data;
    std::vector<telnet::Event> events;
    decoder.feed(stream, data, events);
    Commands c;
    c.data_bytes = data.size();
    for (const telnet::Event& e : events) {
        if (e.kind != telnet::Event::Kind::Negotiation) continue;
        ++c.negotiations;
        if (e.option == telnet::OPT_COM_PORT && (e.verb == telnet::DO || e.verb == telnet::DONT))
            c.last_com_port_verb = e.verb;
    }
    return c;
}

} // namespace

void rfc2217_client_one(Input input) {
    Script script(input);
    active_script = &script;
    struct Unhook {
        ~Unhook() { active_script = nullptr; }
    } unhook;

    const std::string name = std::string(RFC2217_SCHEME) + "127.0.0.1:" + std::to_string(listener().port);
    std::unique_ptr<Rfc2217Transport> port;
    try {
        port = std::make_unique<Rfc2217Transport>(name, 115200);
    } catch (const PortError&) {}
    check(script.polls() > 0, "the client's poll() is wrapped (link with -Wl,--wrap=poll)");
    if (!port) return;

    std::size_t data_read = 0;
    std::array<std::uint8_t, 64> buf{};
    const auto read = [&] { data_read += port->read_some(buf, Millis{50}).count; };
    const auto attempt = [](auto&& op) {
        try {
            op();
        } catch (const PortError&) {}
    };
    attempt(read);
    attempt([&] { port->set_baud(921600); });
    attempt(read);
    attempt([&] { port->set_dtr(false); });
    attempt([&] { port->set_rts(false); });
    attempt([&] { port->discard_input(); });
    attempt(read);
    attempt([&] {
        const Bytes out{'o', 'k', telnet::IAC, telnet::CR};
        port->write(out);
    });
    attempt([&] { port->set_baud(115200); });
    // To the end of the connection, so every server byte has been taken in.
    attempt([&] {
        for (;;) read();
    });
    check(script.spent(), "the client read to the end of the connection");

    const Commands server = commands_in(script.sent());
    const Commands client = commands_in(script.from_client());
    check(client.negotiations <= kOpeningNegotiations + server.negotiations,
          "at most one answer per negotiation of the server");
    check(port->com_port_accepted() == (server.last_com_port_verb == telnet::DO),
          "COM-PORT ends as the server last asked");
    check(data_read <= server.data_bytes, "no more data than the server sent");
}

} // namespace quorben::fuzz

// The client's poll(); everything but its waits for server bytes passes
// straight through.
extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
    if (quorben::fuzz::active_script != nullptr && count == 1 && (fds[0].events & POLLIN) != 0 &&
        fds[0].fd != quorben::fuzz::listener().fd)
        quorben::fuzz::active_script->on_client_poll(fds[0].fd);
    return __real_poll(fds, count, timeout);
}
