// The command channel of a loader: the open port, the SLIP frames on it and
// the request/answer traffic with its checks and time-outs, including the
// pipelined writes that keep the wire busy while the stub programs flash
// (docs/protocol.md, "How the host checks an answer" and "Time-outs").
#pragma once

#include "link/errors.h"
#include "link/frame_reader.h"
#include "link/protocol.h"
#include "link/serial/transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zantool {

using Bytes = std::vector<std::uint8_t>;
using Seconds = std::chrono::duration<double>;

class CommandChannel {
public:
    struct Answer {
        std::uint32_t value = 0;
        Bytes data; // without the two status bytes
    };

    explicit CommandChannel(std::unique_ptr<serial::Transport> port);

    // ---- the port ----------------------------------------------------------
    serial::Transport& port(); // throws FatalError once closed or handed over
    bool port_open() const;
    // Closes the port; answers still owed are forgotten.
    void close();
    // Time-out of reads without a computed budget; a computed budget that
    // reads data back never undercuts it.
    void set_read_timeout(Seconds t) { read_timeout_ = t; }
    Seconds read_timeout() const { return read_timeout_; }
    // The frame stream, for the few readers of frames that are no answers
    // (the stub's greeting, a flash read's data, draining after a Sync).
    FrameReader& frames() { return reader_; }
    // Once every owed answer is in, moves the port, the bytes already read
    // and the read time-out into `to` (the stub's loader takes over).
    void hand_over(CommandChannel& to);

    // ---- packets -------------------------------------------------------------
    // One SLIP-framed packet, laid out by the caller.
    void write_packet(std::span<const std::uint8_t> packet);
    // The next frame; throws TimeoutError when none comes within `timeout`.
    Bytes read_packet(Seconds timeout);

    // ---- requests and answers --------------------------------------------------
    void send_request(protocol::Command op, std::span<const std::uint8_t> data, std::uint32_t chk);
    // The answer to `op` within `timeout` plus the wire time of `wire_bytes`
    // at the current baud. Garbled packets and answers to other requests are
    // skipped; a failure status throws CommandFailedError, silence
    // TimeoutError. `context` ("block 3 at 0x00011000") goes into messages.
    Answer await_answer(protocol::Command op, Seconds timeout, std::size_t wire_bytes, const std::string& context);
    // Settles what is owed, sends the request and awaits its answer.
    Answer exchange(protocol::Command op, std::span<const std::uint8_t> data, std::uint32_t chk, Seconds timeout,
                    const std::string& context = {});
    // A write request. With `pipelined` (the stub) the answer is collected
    // later, at most kInFlight being owed once the call returns; without (the
    // ROM's small receive buffer) it is awaited at once.
    void pipeline(protocol::Command op, std::span<const std::uint8_t> data, std::uint32_t chk, Seconds timeout,
                  const std::string& context, bool pipelined);
    // A data block: len, seq, 0, 0 and the payload, checksummed.
    void send_block(protocol::Command op, std::span<const std::uint8_t> data, std::uint32_t seq, Seconds timeout,
                    const std::string& context, bool pipelined);
    // Awaits every owed answer, oldest first.
    void settle();
    std::size_t in_flight() const { return pending_.size(); }
    // Four blocks of 16 KiB keep 0.33 s of wire queued at 2000000 baud while
    // the host waits for the oldest answer: enough that neither the wire nor
    // a chip whose flash work per block equals its wire time waits for the
    // other (two left the wire idle whenever flash time came near it).
    static constexpr std::size_t kInFlight = 4;

    // " <context> on <port>" for messages.
    std::string where(const std::string& context) const;

private:
    void await_oldest();
    [[noreturn]] void timed_out(protocol::Command op, Seconds timeout, const std::string& context) const;

    struct Pending {
        protocol::Command op;
        Seconds timeout;
        std::size_t wire_bytes;
        std::string context;
    };

    std::unique_ptr<serial::Transport> port_;
    Seconds read_timeout_; // timeouts::kDefault until set
    FrameReader reader_;
    std::deque<Pending> pending_;
};

} // namespace zantool
