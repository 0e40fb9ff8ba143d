/*
 * Reads a port in chunks and feeds the bytes one by one to a SLIP decoder until it completes a
 * frame. Bytes behind that frame stay buffered for the next call, as does a half-received frame in
 * the decoder. Printable bytes also go into the text tail on the way.
 */
#include "link/frame_reader.h"

#include "link/errors.h"

#include <algorithm>

namespace zantool {

std::optional<std::vector<std::uint8_t>> FrameReader::next(serial::Transport& port, Clock::time_point deadline) {
    while (true) {
        while (pos_ < len_) {
            const std::uint8_t b = buf_[pos_++];
            keep_text(b);
            if (decoder_.feed(b)) return decoder_.take_frame();
        }
        pos_ = len_ = 0;
        const auto now = Clock::now();
        // Checked only once the buffer is used up, so a frame already received is returned even
        // after the deadline.
        if (now >= deadline) return std::nullopt;
        if (stop_ && stop_->load(std::memory_order_acquire))
            throw StoppedError("Stopped while waiting for the chip on " + port.name());
        // Round up so that a budget below a millisecond still waits once.
        auto left = std::max(std::chrono::ceil<serial::Millis>(deadline - now), serial::Millis{1});
        if (stop_) left = std::min<serial::Millis>(left, kStopSlice);
        const serial::ReadResult r = port.read_some(buf_, left);
        len_ = std::min(r.count, buf_.size());
        if (len_ == 0 && Clock::now() >= deadline) return std::nullopt;
    }
}

void FrameReader::clear() {
    decoder_.reset();
    pos_ = len_ = 0;
}

void FrameReader::keep_text(std::uint8_t byte) {
    if (byte != '\r' && byte != '\n' && (byte < 0x20 || byte > 0x7E)) return;
    if (text_.size() >= kTextTail) text_.erase(0, kTextTail / 2);
    text_.push_back(static_cast<char>(byte));
}

} // namespace zantool
