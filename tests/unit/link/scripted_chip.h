// A few lines of chip behaviour for the loader's unit tests: each request the
// loader writes is decoded and handed to a handler that returns the bytes the
// "chip" sends back. The behaviour that matters end to end is tested against
// quorben-vchip in tests/e2e/link.
#pragma once

#include "link/protocol.h"
#include "memory_transport.h"

#include <functional>
#include <memory>
#include <vector>

namespace quorben::test {

using Bytes = std::vector<std::uint8_t>;
namespace proto = zantool::protocol;

inline Bytes framed(const Bytes& packet) { return proto::slip_encode(packet); }

inline Bytes answer(proto::Command op, std::uint32_t value = 0, Bytes data = {}, proto::Status st = proto::Status::Ok) {
    if (st == proto::Status::Ok) {
        data.push_back(0);
        data.push_back(0);
    } else {
        data.push_back(1);
        data.push_back(static_cast<std::uint8_t>(st));
    }
    return framed(proto::encode_response(static_cast<std::uint8_t>(op), value, data));
}

struct ScriptedChip {
    using Handler = std::function<Bytes(const proto::Request&)>;

    // The transport to give the loader; the chip keeps the requests it saw.
    std::unique_ptr<MemoryTransport> transport(Handler h) {
        auto decoder = std::make_shared<proto::SlipDecoder>();
        return std::make_unique<MemoryTransport>(
            [this, h, decoder](std::span<const std::uint8_t> w, MemoryTransport& t) {
                for (std::uint8_t b : w) {
                    if (!decoder->feed(b)) continue;
                    const Bytes frame = decoder->take_frame();
                    if (auto req = proto::parse_request(frame)) {
                        requests.push_back(*req);
                        const Bytes out = h(*req);
                        t.feed(out);
                    } else {
                        raw_frames.push_back(frame);
                        if (on_raw_frame) t.feed(on_raw_frame(frame));
                    }
                }
            });
    }

    std::vector<proto::Request> requests;
    std::vector<Bytes> raw_frames;
    std::function<Bytes(const Bytes&)> on_raw_frame;
};

} // namespace quorben::test
