/*
 * Runs a one-client-at-a-time Telnet server on its own thread, which accepts a connection, reads
 * chunks and feeds them to a byte-wise parser. The parser sorts the stream into plain data, option
 * negotiation and COM port commands; data and commands are recorded and may be answered as the
 * behaviour settings say. Test threads read the records, wait for them or send bytes meanwhile, so
 * the records, the hook and the client descriptor are guarded by one mutex, and a condition
 * variable reports their changes. Records pile up over connections, while the parser state starts
 * afresh with each.
 */
#include "rfc2217_test_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace zantool::serial::test {
namespace {

constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr std::uint8_t kComPort = 44, kBinary = 0, kSga = 3;
constexpr std::uint8_t kSetBaud = 1, kSetControl = 5;
constexpr std::uint8_t kDtrQuery = 7, kDtrOn = 8, kDtrOff = 9, kRtsQuery = 10, kRtsOn = 11, kRtsOff = 12;
constexpr int kPollMs = 20;

// Repeats after short writes and interrupted calls; any other error drops the rest without a
// report. A negative fd sends nothing, which is the case when no client is connected. MSG_NOSIGNAL
// turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
// program.
void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

Rfc2217TestServer::Rfc2217TestServer(ServerBehaviour behaviour) : behaviour_(std::move(behaviour)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
        throw std::runtime_error("test server: cannot listen");
    }
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since run() uses the listening socket at once.
    thread_ = std::thread([this] { run(); });
}

// Both the accept loop and the read loop look at stop_ after a poll of at most 20 ms, so the join
// works with a client still connected. The listening socket is closed only after it, when run()
// can no longer poll it.
Rfc2217TestServer::~Rfc2217TestServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::string Rfc2217TestServer::url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

std::vector<ReceivedCommand> Rfc2217TestServer::commands() const {
    const std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::uint8_t> Rfc2217TestServer::data() const {
    const std::lock_guard lock(mutex_);
    return data_;
}

// Counts every command since the server was built, not since the call. True as soon as the count
// is reached, false if the timeout passes first.
bool Rfc2217TestServer::wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
}

bool Rfc2217TestServer::wait_for_data(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return data_.size() >= count; });
}

// Example: 255 goes out as 255 255, and without binary mode 13 goes out as 13 0, so the client's
// Telnet layer reads each pair as one data byte.
void Rfc2217TestServer::send_data(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out;
    for (const std::uint8_t b : bytes) {
        out.push_back(b);
        if (b == kIac) {
            out.push_back(kIac);
        } else if (b == '\r' && !behaviour_.binary) {
            out.push_back(0);
        }
    }
    send_raw(out);
}

void Rfc2217TestServer::send_raw(const std::vector<std::uint8_t>& bytes) {
    // Held for the whole write, so messages from the test thread and the server thread cannot mix
    // and the client cannot be closed halfway. The mutex is not recursive: callers must not hold
    // it.
    const std::lock_guard lock(mutex_);
    send_all(client_, bytes);
}

// Only asks for the close; the server thread does it after its current poll and then clears
// client_. Without a client this returns at once. From the command hook it would wait the full 5
// seconds, as the hook occupies the thread that has to act.
void Rfc2217TestServer::close_client() {
    std::unique_lock lock(mutex_);
    close_requested_ = true;
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return client_ < 0; });
}

void Rfc2217TestServer::on_command(std::function<void(const ReceivedCommand&)> hook) {
    const std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void Rfc2217TestServer::run() {
    while (!stop_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, kPollMs) <= 0) {
            continue;
        }
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            serve(client);
        }
    }
}

void Rfc2217TestServer::serve(int client) {
    {
        const std::lock_guard lock(mutex_);
        // From here on send_raw() reaches this client; answered_ is emptied so that a new
        // connection gets its options answered again.
        client_ = client;
        close_requested_ = false;
        state_ = State::Data;
        answered_.clear();
    }
    if (!behaviour_.banner_then_close.empty()) {
        send_raw(std::vector<std::uint8_t>(behaviour_.banner_then_close.begin(), behaviour_.banner_then_close.end()));
    } else if (!behaviour_.close_at_once) {
        while (!stop_) {
            {
                const std::lock_guard lock(mutex_);
                if (close_requested_) {
                    break;
                }
            }
            pollfd pfd{client, POLLIN, 0};
            if (::poll(&pfd, 1, kPollMs) <= 0) {
                continue;
            }
            std::uint8_t buf[4096];
            const ssize_t n = ::recv(client, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            parse(buf, static_cast<std::size_t>(n));
        }
    }
    // Closing and clearing client_ under one lock keeps send_raw() from writing to a descriptor
    // number that is already closed or reused. The notification wakes close_client().
    const std::lock_guard lock(mutex_);
    ::close(client);
    client_ = -1;
    changed_.notify_all();
}

// The state lives in members, not locals, so a sequence cut in two by recv goes on with the next
// chunk.
void Rfc2217TestServer::parse(const std::uint8_t* bytes, std::size_t count) {
    std::vector<std::uint8_t> plain;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
            // After a carriage return outside binary mode, a 0 is padding and is dropped: 13 0 65
            // yields 13 65. Any other byte is handled as ordinary input, so 13 10 yields both.
            case State::Cr:
                state_ = State::Data;
                if (b == 0) {
                    break;
                }
                [[fallthrough]];
            case State::Data:
                if (b == kIac) {
                    state_ = State::Iac;
                } else {
                    plain.push_back(b);
                    if (b == '\r' && !behaviour_.binary) {
                        state_ = State::Cr;
                    }
                }
                break;
            case State::Iac:
                if (b == kIac) {
                    plain.push_back(kIac);
                    state_ = State::Data;
                } else if (b == kSb) {
                    sb_.clear();
                    state_ = State::Sb;
                } else if (b >= kWill) {
                    verb_ = b;
                    state_ = State::Verb;
                } else {
                    state_ = State::Data;
                }
                break;
            case State::Verb:
                negotiation(verb_, b);
                state_ = State::Data;
                break;
            case State::Sb:
                if (b == kIac) {
                    state_ = State::SbIac;
                } else {
                    sb_.push_back(b);
                }
                break;
            case State::SbIac:
                if (b == kIac) {
                    sb_.push_back(kIac);
                    state_ = State::Sb;
                } else {
                    state_ = State::Data;
                    // IAC followed by anything but IAC or SE abandons the collected bytes without
                    // recording a command.
                    if (b == kSe) {
                        command_done();
                    }
                }
                break;
        }
    }
    // Data is stored once per chunk, after the loop, so commands in the same chunk are recorded
    // and answered before it.
    if (!plain.empty()) {
        {
            const std::lock_guard lock(mutex_);
            data_.insert(data_.end(), plain.begin(), plain.end());
            changed_.notify_all();
        }
        if (behaviour_.echo) {
            send_data(plain);
        }
    }
}

void Rfc2217TestServer::negotiation(std::uint8_t verb, std::uint8_t option) {
    if (!behaviour_.answer_negotiation) {
        return;
    }
    // Each verb and option pair is answered once per connection, which stops two sides from
    // answering each other for ever.
    if (std::find(answered_.begin(), answered_.end(), std::pair{verb, option}) != answered_.end()) {
        return;
    }
    answered_.emplace_back(verb, option);
    // The COM port option is accepted only when the client offers it: WILL 44 gets 255 253 44,
    // while DO 44 is refused with WONT. DONT and WONT get no reply.
    const bool wanted = option == kSga || (option == kBinary && behaviour_.binary) ||
                        (option == kComPort && behaviour_.accept_com_port && verb == kWill);
    std::uint8_t answer = 0;
    if (verb == kWill) {
        answer = wanted ? kDo : kDont;
    } else if (verb == kDo) {
        answer = wanted ? kWill : kWont;
    } else {
        return;
    }
    send_raw({kIac, answer, option});
}

// Example: sb_ holding 44 1 0 0 37 128 becomes code 1 with the value 0 0 37 128, a rate of 37 *
// 256 + 128 = 9600. Anything too short or for another option is ignored.
void Rfc2217TestServer::command_done() {
    if (sb_.size() < 2 || sb_[0] != kComPort) {
        return;
    }
    ReceivedCommand command{sb_[1], std::vector<std::uint8_t>(sb_.begin() + 2, sb_.end())};
    std::function<void(const ReceivedCommand&)> hook;
    {
        const std::lock_guard lock(mutex_);
        commands_.push_back(command);
        // Copied under the lock and called after it, so the hook may itself call commands() or
        // send_data(), which take the same mutex.
        hook = hook_;
        changed_.notify_all();
    }
    if (hook) {
        hook(command);
    }
    const bool control = command.code == kSetControl;
    // The command is already recorded here even if no answer follows. A control command without an
    // answer also leaves the remembered line levels as they were.
    if ((control && !behaviour_.ack_control) || (!control && !behaviour_.ack_settings)) {
        return;
    }
    std::vector<std::uint8_t> value = command.value;
    if (control && value.size() == 1) {
        // Line changes are remembered; a query is answered with the level.
        switch (value[0]) {
            case kDtrOn:
                behaviour_.dtr = true;
                break;
            case kDtrOff:
                behaviour_.dtr = false;
                break;
            case kRtsOn:
                behaviour_.rts = true;
                break;
            case kRtsOff:
                behaviour_.rts = false;
                break;
            case kDtrQuery:
                value[0] = behaviour_.dtr ? kDtrOn : kDtrOff;
                break;
            case kRtsQuery:
                value[0] = behaviour_.rts ? kRtsOn : kRtsOff;
                break;
            default:
                break;
        }
    }
    if (command.code == kSetBaud && behaviour_.report_baud) {
        // Most significant byte first: 115200 becomes 0 1 194 0, whatever rate the client asked
        // for.
        const std::uint32_t rate = *behaviour_.report_baud;
        value = {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
                 static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
    }
    // The answer carries the command code plus 100, so code 1 is answered as 101. A 255 in the
    // value is doubled, or the client would take it for the start of the closing IAC SE.
    std::vector<std::uint8_t> reply{kIac, kSb, kComPort, static_cast<std::uint8_t>(command.code + 100)};
    for (const std::uint8_t b : value) {
        reply.push_back(b);
        if (b == kIac) {
            reply.push_back(kIac);
        }
    }
    reply.insert(reply.end(), {kIac, kSe});
    send_raw(reply);
}

} // namespace zantool::serial::test
