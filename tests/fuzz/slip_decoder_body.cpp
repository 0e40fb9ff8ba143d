// SLIP decoder: never a frame above the limit, and every frame it yields
// survives encode -> decode unchanged.
#include "bodies.h"
#include "link/protocol.h"

#include <vector>

namespace quorben::fuzz {

void slip_decoder_one(Input input) {
    using namespace zantool::protocol;
    SlipDecoder dec;
    // One decoder takes the whole input, so state left by earlier bytes carries into later frames.
    for (std::uint8_t b : input) {
        if (!dec.feed(b)) continue;
        const std::vector<std::uint8_t> frame = dec.take_frame();
        check(!frame.empty() && frame.size() <= kMaxFrameSize, "frame size within the limit");
        // A fresh decoder keeps the round trip apart from the state of dec.
        SlipDecoder again;
        std::vector<std::uint8_t> back;
        // Counted because back keeps only the last frame: an extra one before it would otherwise
        // go unnoticed.
        int frames = 0;
        for (std::uint8_t e : slip_encode(frame))
            if (again.feed(e)) {
                back = again.take_frame();
                ++frames;
            }
        check(frames == 1 && back == frame, "frame survives encode -> decode");
        // A frame that parses as neither answer nor request is accepted; only a successful parse
        // must re-encode exactly.
        if (auto resp = parse_response(frame)) {
            check(resp->data.size() >= kStatusSize, "answer carries its status");
            check(encode_response(resp->op, resp->value, resp->data) == frame, "answer re-encodes to its frame");
        }
        if (auto req = parse_request(frame)) check(encode_request(*req) == frame, "request re-encodes to its frame");
    }
}

} // namespace quorben::fuzz
