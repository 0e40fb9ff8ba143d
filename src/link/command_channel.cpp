#include "link/command_channel.h"

#include "link/timeouts.h"

#include <cstdio>

namespace zantool {

namespace {

using protocol::Command;
using protocol::Status;

std::string seconds_text(Seconds s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", s.count());
    return buf;
}

} // namespace

CommandChannel::CommandChannel(std::unique_ptr<serial::Transport> port)
    : port_(std::move(port)), read_timeout_(timeouts::kDefault) {}

serial::Transport& CommandChannel::port() {
    if (!port_) throw FatalError("the loader's port is closed");
    return *port_;
}

bool CommandChannel::port_open() const { return port_ && port_->is_open(); }

void CommandChannel::close() {
    pending_.clear();
    if (port_) port_->close();
}

void CommandChannel::hand_over(CommandChannel& to) {
    settle();
    to.port_ = std::move(port_);
    to.reader_ = std::move(reader_);
    to.read_timeout_ = read_timeout_;
    reader_ = FrameReader{};
}

std::string CommandChannel::where(const std::string& context) const {
    std::string s;
    if (!context.empty()) s += " " + context;
    s += " on " + (port_ ? port_->name() : std::string("a closed port"));
    return s;
}

void CommandChannel::write_packet(std::span<const std::uint8_t> packet) { port().write(protocol::slip_encode(packet)); }

Bytes CommandChannel::read_packet(Seconds timeout) {
    auto frame = reader_.next(port(), timeouts::deadline_after(timeout));
    if (!frame) throw TimeoutError("Timed out after " + seconds_text(timeout) + " s waiting for a packet" + where({}));
    return std::move(*frame);
}

void CommandChannel::send_request(Command op, std::span<const std::uint8_t> data, std::uint32_t chk) {
    protocol::Request req;
    req.op = op;
    req.checksum = chk;
    req.data.assign(data.begin(), data.end());
    write_packet(protocol::encode_request(req));
}

void CommandChannel::timed_out(Command op, Seconds timeout, const std::string& context) const {
    throw TimeoutError("Timed out after " + seconds_text(timeout) + " s waiting for the answer to " +
                       protocol::command_name(static_cast<std::uint8_t>(op)) + where(context));
}

CommandChannel::Answer CommandChannel::await_answer(Command op, Seconds timeout, std::size_t wire_bytes,
                                                    const std::string& context) {
    const Seconds budget = timeout + timeouts::wire_time(timeouts::slip_worst_case(wire_bytes + 64), port().baud());
    const auto deadline = timeouts::deadline_after(budget);
    while (true) {
        auto frame = reader_.next(port(), deadline);
        if (!frame) timed_out(op, budget, context);
        // Garbled or short packets and answers to other requests (extra Sync
        // answers, a late answer after a time-out) are skipped.
        auto resp = protocol::parse_response(*frame);
        if (!resp || resp->op != static_cast<std::uint8_t>(op)) continue;
        if (!resp->ok()) {
            const Status st = resp->status();
            throw CommandFailedError(op, st,
                                     protocol::command_name(resp->op) + " failed" + where(context) + ": " +
                                         protocol::status_text(st));
        }
        resp->data.resize(resp->data.size() - protocol::kStatusSize);
        return Answer{resp->value, std::move(resp->data)};
    }
}

CommandChannel::Answer CommandChannel::exchange(Command op, std::span<const std::uint8_t> data, std::uint32_t chk,
                                                Seconds timeout, const std::string& context) {
    settle();
    send_request(op, data, chk);
    return await_answer(op, timeout, data.size() + protocol::kHeaderSize, context);
}

void CommandChannel::settle() {
    while (!pending_.empty()) await_oldest();
}

// The oldest owed answer comes after every byte still queued behind it.
void CommandChannel::await_oldest() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    std::size_t behind = p.wire_bytes;
    for (const Pending& q : pending_) behind += q.wire_bytes;
    try {
        await_answer(p.op, p.timeout, behind, p.context);
    } catch (...) {
        pending_.clear();
        throw;
    }
}

// The stub's writes are pipelined: a begin (which erases) and each data
// block are sent without waiting, and an answer is collected only once the
// next request is on the wire, so the chip erases or programs while the next
// blocks arrive. kInFlight answers owed at most: a chip that is slow with one
// block (a large inflated block, a block erase, a busy host) does not leave
// the wire idle, and a chip that is waiting finds the next block complete.
void CommandChannel::pipeline(Command op, std::span<const std::uint8_t> data, std::uint32_t chk, Seconds timeout,
                              const std::string& context, bool pipelined) {
    const std::size_t wire = data.size() + protocol::kHeaderSize;
    if (!pipelined) {
        settle();
        send_request(op, data, chk);
        await_answer(op, timeout, wire, context);
        return;
    }
    send_request(op, data, chk);
    pending_.push_back(Pending{op, timeout, wire, context});
    while (pending_.size() > kInFlight) await_oldest();
}

void CommandChannel::send_block(Command op, std::span<const std::uint8_t> data, std::uint32_t seq, Seconds timeout,
                                const std::string& context, bool pipelined) {
    Bytes pkt;
    pkt.reserve(16 + data.size());
    for (std::uint32_t w : {static_cast<std::uint32_t>(data.size()), seq, 0u, 0u}) protocol::put_u32(pkt, w);
    pkt.insert(pkt.end(), data.begin(), data.end());
    pipeline(op, pkt, protocol::data_checksum(data), timeout, context, pipelined);
}

} // namespace zantool
