// Turns the byte stream of a port into SLIP frames, each read bounded by a
// deadline. Bytes outside frames (boot text, line noise) are skipped by the
// decoder but the printable ones are kept in a short tail, so that a failed
// connection can say what the chip printed instead of answering.
#pragma once

#include "link/protocol.h"
#include "link/serial/transport.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zantool {

class FrameReader {
public:
    using Clock = std::chrono::steady_clock;

    // The next complete frame, or nullopt once `deadline` has passed.
    // A port that vanished throws serial::PortError; a stop flag that is
    // set while the reader waits throws StoppedError within kStopSlice.
    std::optional<std::vector<std::uint8_t>> next(serial::Transport& port, Clock::time_point deadline);

    // A flag that ends every wait for bytes at once when set (null: none).
    // It must outlive the reader; it travels with the reader on a hand-over.
    void set_stop_flag(const std::atomic<bool>* flag) { stop_ = flag; }
    const std::atomic<bool>* stop_flag() const { return stop_; }
    // With a stop flag, waits are cut into slices this long.
    static constexpr std::chrono::milliseconds kStopSlice{20};

    // Forget buffered bytes and any half-received frame (after a baud
    // change or a reset, what came before is noise).
    void clear();

    // Printable bytes seen since the last clear_text(), at most kTextTail.
    const std::string& text() const { return text_; }
    void clear_text() { text_.clear(); }

    std::size_t decode_errors() const { return decoder_.errors(); }

    static constexpr std::size_t kTextTail = 2048;

private:
    void keep_text(std::uint8_t byte);

    protocol::SlipDecoder decoder_;
    std::array<std::uint8_t, 4096> buf_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::string text_;
    const std::atomic<bool>* stop_ = nullptr;
};

} // namespace zantool
