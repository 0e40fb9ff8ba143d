// A bare-bones host for talking to quorben-vchip in its own tests: raw
// bytes over a pseudo-terminal or an RFC 2217 socket, packets built with the
// shared protocol code. Deliberately not the link library: these tests check
// the chip against the wire contract, not the library against the chip.
#pragma once

#include "link/protocol.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vchip_test {

namespace proto = zantool::protocol;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

class RawLink {
public:
    // "/dev/pts/N" or "rfc2217://HOST:PORT".
    static std::unique_ptr<RawLink> open(const std::string& port);
    virtual ~RawLink() = default;
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    // Whatever arrives within timeout (returns early once something came and
    // the line has been quiet for a moment).
    virtual Bytes read(Ms timeout) = 0;
    virtual void set_baud(std::uint32_t baud) = 0;
    virtual void set_lines(bool dtr, bool rts) = 0;
    // The connection was reset or closed by the chip side.
    virtual bool gone() const = 0;
};

// Packets and frames on top of a RawLink.
class Host {
public:
    explicit Host(const std::string& port) : link_(RawLink::open(port)) {}
    RawLink& link() { return *link_; }

    void send(proto::Command op, const Bytes& data, std::uint32_t checksum = 0);
    void send_frame(const Bytes& raw);
    // Next SLIP frame, or nothing by the time-out.
    std::optional<Bytes> frame(Ms timeout = Ms(2000));
    // Next response to op (other frames skipped), or nothing.
    std::optional<proto::Response> response(proto::Command op, Ms timeout = Ms(2000));
    std::optional<proto::Response> command(proto::Command op, const Bytes& data, Ms timeout = Ms(2000));
    // Sync and drain the ROM's extra answers; returns how many answers came.
    int sync(Ms timeout = Ms(1000));
    std::uint32_t read_reg(std::uint32_t addr);
    // Text until `until` shows up or the time-out passes.
    std::string text(const std::string& until, Ms timeout);
    void drain(Ms quiet = Ms(100));

    // Data-block requests: words + payload, checksummed.
    std::optional<proto::Response> data_block(proto::Command op, std::uint32_t seq, const Bytes& payload,
                                              std::optional<std::uint32_t> checksum = std::nullopt);
    // Uploads a stub image and returns whether the greeting came.
    bool start_stub(std::uint32_t magic);

private:
    std::unique_ptr<RawLink> link_;
    proto::SlipDecoder dec_;
    Bytes pending_;
};

Bytes words(std::initializer_list<std::uint32_t> ws);
Bytes stub_image(std::uint32_t magic);
Bytes md5(std::span<const std::uint8_t> data);
Bytes deflate(std::span<const std::uint8_t> data);
// Deterministic bytes with every value (SLIP specials included).
Bytes pattern(std::size_t n, std::uint32_t seed);

} // namespace vchip_test
