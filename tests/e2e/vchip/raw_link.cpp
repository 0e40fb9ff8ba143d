/*
 * Carries bytes between a test and the virtual chip and speaks the loader's packets on top.
 * RawLink::open picks a terminal or a Telnet socket from the port string, and both hand plain data
 * bytes to Host. Host writes SLIP-framed requests and feeds received bytes one by one to a
 * decoder; bytes behind a finished frame wait in pending_, which frame() and text() share, so
 * replies and console text can be read in turn from one stream. After connecting, a failed read or
 * write does not throw but latches gone_, which ends their waiting.
 */
#include "raw_link.h"

#include <arpa/inet.h>
#include <asm/termbits.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace vchip_test {

namespace {

using Clock = std::chrono::steady_clock;

class PtyLink final : public RawLink {
public:
    explicit PtyLink(const std::string& path) {
        // O_NOCTTY keeps this terminal from becoming the test's controlling terminal, and
        // O_CLOEXEC keeps the descriptor out of programs started with exec, which would otherwise
        // hold it open after close().
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        set_baud(115200);
    }
    ~PtyLink() override { ::close(fd_); }
    void write(std::span<const std::uint8_t> bytes) override {
        std::size_t at = 0;
        // A write may take only part of the buffer, so the loop goes on from the first unsent
        // byte. After a failure the rest is dropped and only gone() tells.
        while (at < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) {
                gone_ = true;
                return;
            }
            at += static_cast<std::size_t>(n);
        }
    }
    Bytes read(Ms timeout) override {
        Bytes out;
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Until something arrives, poll in 20 ms steps up to the deadline; after that 5 ms of
            // silence ends the read. A burst with longer gaps comes back in pieces that the caller
            // has to join.
            const int wait = out.empty() ? 20 : 5;
            if (poll(&p, 1, wait) <= 0) {
                if (!out.empty()) break;
                continue;
            }
            std::uint8_t buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {
                gone_ = true;
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    void set_baud(std::uint32_t baud) override {
        struct termios2 t {};
        ioctl(fd_, TCGETS2, &t);
        // Cleared flags mean no echo, line editing, newline translation or XON/XOFF, any of which
        // would change binary frames.
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        // BOTHER takes the rate as a plain number from the speed fields instead of a fixed Bxxx
        // code.
        t.c_cflag = CS8 | CREAD | CLOCAL | BOTHER;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        t.c_ispeed = t.c_ospeed = baud;
        ioctl(fd_, TCSETS2, &t);
    }
    // Does nothing here, so resets by DTR and RTS work only through Rfc2217Link.
    void set_lines(bool, bool) override {}
    bool gone() const override { return gone_; }

private:
    int fd_ = -1;
    bool gone_ = false;
};

// Telnet's option verbs run from 251 to 254, so unescape() can take any byte from kWill up, other
// than IAC, as a verb with one option byte to follow.
constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDo = 253;

class Rfc2217Link final : public RawLink {
public:
    explicit Rfc2217Link(const std::string& hostport) {
        const auto colon = hostport.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostport.substr(colon + 1))));
        inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to " + hostport);
        const int one = 1;
        // Without this, small packets could be held back until earlier ones are acknowledged,
        // which would upset tests with short time-outs.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Offers the com-port option (44) and binary mode (0) and asks for binary in return.
        // Nothing waits for the replies; unescape() discards them during later reads.
        raw({kIac, kWill, 44, kIac, kWill, 0, kIac, kDo, 0});
        set_baud(115200);
    }
    ~Rfc2217Link() override { ::close(fd_); }
    void write(std::span<const std::uint8_t> bytes) override {
        Bytes out;
        for (std::uint8_t b : bytes) {
            out.push_back(b);
            // A single 255 would start a Telnet command on the far side, so data doubles it.
            if (b == kIac) out.push_back(kIac);
        }
        raw(out);
    }
    Bytes read(Ms timeout) override {
        Bytes out;
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline && !gone_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, out.empty() ? 20 : 5) <= 0) {
                if (!out.empty()) break;
                continue;
            }
            std::uint8_t buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                gone_ = true;
                break;
            }
            for (ssize_t i = 0; i < n; ++i) unescape(buf[i], out);
        }
        return out;
    }
    void set_baud(std::uint32_t baud) override {
        Bytes sb{kIac, kSb, 44, 1};
        // The rate goes out high byte first: 115200 is 0x0001C200 and becomes 0, 1, 194, 0.
        for (int s = 24; s >= 0; s -= 8) sb.push_back(static_cast<std::uint8_t>(baud >> s));
        sb.insert(sb.end(), {kIac, kSe});
        raw(sb);
    }
    void set_lines(bool dtr, bool rts) override {
        raw({kIac, kSb, 44, 5, static_cast<std::uint8_t>(dtr ? 8 : 9), kIac, kSe});
        raw({kIac, kSb, 44, 5, static_cast<std::uint8_t>(rts ? 11 : 12), kIac, kSe});
    }
    bool gone() const override { return gone_; }

private:
    void raw(const Bytes& b) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error; otherwise SIGPIPE could
        // kill the test process.
        if (::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) < 0) gone_ = true;
    }
    // Telnet receive: data, IAC IAC, option verbs and subnegotiations.
    void unescape(std::uint8_t b, Bytes& out) {
        // States: 0 data, 1 after IAC, 2 option byte after a verb, 3 inside a subnegotiation, 4
        // IAC inside one. The bytes 65 255 255 66 give 65 255 66, while 255 253 44 gives nothing.
        // st_ outlives the call, so a sequence split between two reads still parses.
        switch (st_) {
            case 0:
                if (b == kIac)
                    st_ = 1;
                else
                    out.push_back(b);
                break;
            case 1:
                if (b == kIac) {
                    out.push_back(b);
                    st_ = 0;
                } else if (b == kSb)
                    st_ = 3;
                else if (b >= kWill)
                    st_ = 2;
                else
                    st_ = 0;
                break;
            case 2:
                st_ = 0;
                break;
            case 3:
                if (b == kIac) st_ = 4;
                break;
            case 4:
                st_ = b == kSe ? 0 : 3;
                break;
        }
    }
    int fd_ = -1;
    int st_ = 0;
    bool gone_ = false;
};

} // namespace

std::unique_ptr<RawLink> RawLink::open(const std::string& port) {
    const std::string prefix = "rfc2217://";
    if (port.rfind(prefix, 0) == 0) return std::make_unique<Rfc2217Link>(port.substr(prefix.size()));
    return std::make_unique<PtyLink>(port);
}

Bytes words(std::initializer_list<std::uint32_t> ws) {
    Bytes b;
    for (std::uint32_t w : ws) proto::put_u32(b, w);
    return b;
}

// Does not wait for an answer, so a test can change the baud before reading it or send several
// requests in a row.
void Host::send(proto::Command op, const Bytes& data, std::uint32_t checksum) {
    proto::Request r;
    r.op = op;
    r.checksum = checksum;
    r.data = data;
    link_->write(proto::slip_encode(proto::encode_request(r)));
}

void Host::send_frame(const Bytes& raw) { link_->write(proto::slip_encode(raw)); }

std::optional<Bytes> Host::frame(Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        while (!pending_.empty()) {
            const std::uint8_t b = pending_.front();
            pending_.erase(pending_.begin());
            if (dec_.feed(b)) return dec_.take_frame();
        }
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
        // Checked only once pending_ is used up, so a frame already received is returned even when
        // no time is left. A half-received frame stays in dec_ for the next call.
        if (left.count() <= 0 || link_->gone()) return std::nullopt;
        pending_ = link_->read(left);
    }
}

std::optional<proto::Response> Host::response(proto::Command op, Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        const auto f = frame(left);
        if (!f) return std::nullopt;
        // Answers are matched by op alone and other frames are lost. A late answer to an earlier
        // request with the same op would match too, so collect or drain() those first.
        if (auto r = proto::parse_response(*f); r && r->op == static_cast<std::uint8_t>(op)) return r;
    }
}

std::optional<proto::Response> Host::command(proto::Command op, const Bytes& data, Ms timeout) {
    send(op, data);
    return response(op, timeout);
}

int Host::sync(Ms timeout) {
    send(proto::Command::Sync, proto::sync_pattern());
    int n = 0;
    // The first answer gets the whole time-out and each later one 400 ms. All are collected here
    // so that none is left to be counted by the next sync.
    while (auto r = response(proto::Command::Sync, n == 0 ? timeout : Ms(400)))
        if (r->ok()) ++n;
    return n;
}

std::uint32_t Host::read_reg(std::uint32_t addr) {
    const auto r = command(proto::Command::ReadReg, words({addr}));
    if (!r || !r->ok()) throw std::runtime_error("ReadReg failed");
    return r->value;
}

std::string Host::text(const std::string& until, Ms timeout) {
    // Starts with bytes that frame() read but did not decode. Everything received is returned,
    // found or not, so callers search the result again.
    std::string s(pending_.begin(), pending_.end());
    pending_.clear();
    const auto deadline = Clock::now() + timeout;
    while (s.find(until) == std::string::npos && Clock::now() < deadline && !link_->gone()) {
        const Bytes b = link_->read(std::chrono::duration_cast<Ms>(deadline - Clock::now()));
        s.append(b.begin(), b.end());
    }
    return s;
}

void Host::drain(Ms quiet) {
    pending_.clear();
    dec_.reset();
    while (!link_->read(quiet).empty()) {}
}

std::optional<proto::Response> Host::data_block(proto::Command op, std::uint32_t seq, const Bytes& payload,
                                                std::optional<std::uint32_t> checksum) {
    // The header is payload length, sequence number and two zero words. The default checksum
    // covers the payload only; tests pass their own to provoke a refusal.
    Bytes d = words({static_cast<std::uint32_t>(payload.size()), seq, 0, 0});
    d.insert(d.end(), payload.begin(), payload.end());
    send(op, d, checksum.value_or(proto::data_checksum(payload)));
    return response(op, Ms(5000));
}

bool Host::start_stub(std::uint32_t magic) {
    using C = proto::Command;
    const Bytes img = stub_image(magic);
    constexpr std::uint32_t kBlock = 0x800, kAddr = 0x40080000;
    // Rounds up: the 3020-byte image needs (3020 + 2047) / 2048 = 2 blocks, the second holding 972
    // bytes.
    const auto blocks = static_cast<std::uint32_t>((img.size() + kBlock - 1) / kBlock);
    auto r = command(C::MemBegin, words({static_cast<std::uint32_t>(img.size()), blocks, kBlock, kAddr}));
    if (!r || !r->ok()) return false;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const std::size_t at = i * std::size_t{kBlock};
        const Bytes part(img.begin() + static_cast<std::ptrdiff_t>(at),
                         img.begin() + static_cast<std::ptrdiff_t>(std::min(img.size(), at + kBlock)));
        r = data_block(C::MemData, i, part);
        if (!r || !r->ok()) return false;
    }
    r = command(C::MemEnd, words({1, kAddr}));
    if (!r || !r->ok()) return false;
    // The greeting is a bare SLIP frame without a response header, so response() would not return
    // it.
    const auto greeting = frame(Ms(1000));
    return greeting && std::string(greeting->begin(), greeting->end()) == proto::kStubGreeting;
}

// The image is an 8-byte marker, the chip's magic, the body length, the body's checksum and 3000
// pattern bytes.
Bytes stub_image(std::uint32_t magic) {
    const Bytes body = pattern(3000, magic);
    const std::string head = "QBSTUB01";
    Bytes img(head.begin(), head.end());
    proto::put_u32(img, magic);
    proto::put_u32(img, static_cast<std::uint32_t>(body.size()));
    proto::put_u32(img, proto::data_checksum(body));
    img.insert(img.end(), body.begin(), body.end());
    return img;
}

Bytes md5(std::span<const std::uint8_t> data) {
    Bytes out(16);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

Bytes deflate(std::span<const std::uint8_t> data) {
    // compressBound gives the worst case. compress2 reads len as the buffer size and overwrites it
    // with the real length, hence the resize.
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    Bytes out(len);
    compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), 9);
    out.resize(len);
    return out;
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    // Setting the low bit makes neighbouring seeds equal: 6 and 7 give the same bytes.
    std::uint32_t x = seed | 1;
    // Runs of 64 alternate between generator output and the low byte of i. At i = 192 and 219 the
    // latter gives 0xC0 and 0xDB, the SLIP specials, so 220 bytes are enough to contain both.
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // Half the bytes repeat so that deflate has something to squeeze.
        b[i] = (i / 64) % 2 ? static_cast<std::uint8_t>(i) : static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

} // namespace vchip_test
