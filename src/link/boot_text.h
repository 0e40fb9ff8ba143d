// What a chip prints outside the boot-loader protocol: the ROM's boot text
// after a reset (the download-mode greeting, the refusal of disabled download
// modes) and a firmware's own log. One reader for all of it, bounded by an
// overall deadline however long the chip keeps talking, and the ROM's words
// (docs/protocol.md, "Boot text").
#pragma once

#include "link/serial/transport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zantool {

using Seconds = std::chrono::duration<double>;

// The ROM's last boot-text line when it waits in download mode (exact case).
inline constexpr std::string_view kDownloadGreeting = "waiting for download";
// The ROM's line when the eFuses disable the download modes (any case).
inline constexpr std::string_view kDownloadDisabled = "DOWNLOAD BOOT MODES DISABLED";

bool says_waiting_for_download(std::string_view text);
bool says_download_disabled(std::string_view text);

// Bytes as text: valid UTF-8 is kept, undecodable bytes are dropped. Fed in
// pieces, a character split between two pieces is kept whole.
class Utf8Text {
public:
    void feed(std::span<const std::uint8_t> bytes);
    const std::string& text() const { return text_; }

private:
    std::vector<std::uint8_t> pending_; // the start of a character cut off by the piece's end
    std::string text_;
};
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

struct BootTextRead {
    // The whole read ends this long after it began, however long the chip talks.
    Seconds limit{1.0};
    // ... or once this many bytes have come.
    std::size_t max_bytes = 1024 * 1024;
    // ... or once the text holds this (an empty text is found by the first read).
    std::optional<std::string> until;
    // One read waits at most this long for bytes.
    Seconds poll{0.1};
    // Called before every read; returning false ends the read (a stop).
    std::function<bool()> before_read;
};

struct BootText {
    std::string text;
    bool found = false; // `until` was seen
};

// Reads at the port's current baud. A port that vanished throws serial::PortError.
BootText read_boot_text(serial::Transport& port, const BootTextRead& how);

} // namespace zantool
