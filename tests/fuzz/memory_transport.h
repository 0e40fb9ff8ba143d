// An in-memory serial transport for the unit tests and fuzz targets of the
// link library: what the loader writes goes to a responder, what it reads
// comes from a queue. Reading an empty queue waits out the time-out, like
// a quiet line; with gone_when_empty it reports a vanished port instead,
// so that a fuzz input ends at once.
#pragma once

#include "link/serial/transport.h"

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorben::test {

class MemoryTransport final : public zantool::serial::Transport {
public:
    using Responder = std::function<void(std::span<const std::uint8_t> written, MemoryTransport& self)>;

    explicit MemoryTransport(Responder responder = {}, bool gone_when_empty = false)
        : responder_(std::move(responder)), gone_when_empty_(gone_when_empty) {}

    void feed(std::span<const std::uint8_t> bytes) { input_.insert(input_.end(), bytes.begin(), bytes.end()); }

    const std::string& name() const override { return name_; }
    bool is_open() const override { return open_; }
    void close() override { open_ = false; }
    void set_baud(std::uint32_t baud) override { baud_ = baud; }
    std::uint32_t baud() const override { return baud_; }
    void set_dtr(bool level) override {
        dtr_ = level;
        lines.push_back(std::string("DTR=") + (level ? "1" : "0"));
    }
    void set_rts(bool level) override {
        rts_ = level;
        lines.push_back(std::string("RTS=") + (level ? "1" : "0"));
    }
    bool dtr() const override { return dtr_; }
    bool rts() const override { return rts_; }

    void write(std::span<const std::uint8_t> data) override {
        written.insert(written.end(), data.begin(), data.end());
        if (responder_) responder_(data, *this);
    }

    zantool::serial::ReadResult read_some(std::span<std::uint8_t> buf, zantool::serial::Millis timeout) override {
        if (input_.empty()) {
            if (gone_when_empty_)
                throw zantool::serial::PortError(zantool::serial::PortErrorKind::Gone, name_, "memory port drained");
            std::this_thread::sleep_for(timeout);
            return {0, zantool::serial::ReadStop::Timeout};
        }
        std::size_t n = 0;
        while (n < buf.size() && !input_.empty()) {
            buf[n++] = input_.front();
            input_.pop_front();
        }
        return {n, zantool::serial::ReadStop::Complete};
    }

    void flush_output() override {}
    void discard_input() override { input_.clear(); }

    std::vector<std::uint8_t> written;
    std::vector<std::string> lines;

private:
    Responder responder_;
    bool gone_when_empty_;
    std::deque<std::uint8_t> input_;
    std::string name_ = "mem0";
    bool open_ = true;
    std::uint32_t baud_ = 115200;
    bool dtr_ = false;
    bool rts_ = false;
};

} // namespace quorben::test
