// The bodies of the link library's fuzz targets. The libFuzzer entry points
// (tests/fuzz/*_fuzz.cpp) and the regression test that replays the corpus and
// past crashes (tests/unit/link) both call these, so a crash found once stays
// covered by the normal test run.
#pragma once

#include "link/chips.h"
#include "link/protocol.h"
#include "memory_transport.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace quorben::fuzz {

// A failed property is a crash, the only signal libFuzzer understands.
inline void check(bool ok) {
    if (!ok) std::abort();
}

// SLIP decoder: never a frame above the limit, and every frame it yields
// survives encode -> decode unchanged.
inline void slip_decoder_one(std::span<const std::uint8_t> input) {
    using namespace zantool::protocol;
    SlipDecoder dec;
    for (std::uint8_t b : input) {
        if (!dec.feed(b)) continue;
        const std::vector<std::uint8_t> frame = dec.take_frame();
        check(!frame.empty() && frame.size() <= kMaxFrameSize);
        SlipDecoder again;
        std::vector<std::uint8_t> back;
        int frames = 0;
        for (std::uint8_t e : slip_encode(frame))
            if (again.feed(e)) {
                back = again.take_frame();
                ++frames;
            }
        check(frames == 1 && back == frame);
        if (auto resp = parse_response(frame)) {
            check(resp->data.size() >= kStatusSize);
            check(encode_response(resp->op, resp->value, resp->data) == frame);
        }
        if (auto req = parse_request(frame)) check(encode_request(*req) == frame);
    }
}

// The loader's answer handling: whatever the chip sends, every operation
// ends in a result or one of the library's errors, never a crash or a hang.
// The input is the byte stream the "chip" sends; the port reports itself
// gone once it has been read, so each operation ends quickly.
inline void loader_answers_one(std::span<const std::uint8_t> input) {
    for (const bool stub : {false, true}) {
        auto transport = std::make_unique<test::MemoryTransport>(test::MemoryTransport::Responder{}, true);
        test::MemoryTransport& port = *transport;
        port.feed(input);
        auto loader = zantool::loader_for_transport("ZAN50R1", std::move(transport), stub);
        auto attempt = [&](auto&& op) {
            try {
                op();
            } catch (const zantool::FatalError&) {
            } catch (const zantool::serial::PortError&) {}
            port.feed(input);
        };
        attempt([&] { loader->read_reg(0x40001000); });
        attempt([&] { check(loader->flash_md5sum(0, 4096).size() == 32); });
        attempt([&] { loader->get_security_info(); });
        attempt([&] { loader->read_status(3); });
        attempt([&] { loader->read_spiflash_sfdp(0x10, 8); });
        attempt([&] {
            const auto data = loader->read_flash(0, 300);
            check(data.size() <= 300);
        });
        attempt([&] {
            std::vector<std::uint8_t> block(64, 0xA5);
            loader->flash_begin(128, 0x1000);
            loader->flash_block(block, 0);
            loader->flash_block(block, 1);
            loader->flash_finish(false);
        });
    }
}

} // namespace quorben::fuzz
