#include "link/boot_text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zantool {

namespace {

using Clock = std::chrono::steady_clock;

// Length of the UTF-8 sequence a lead byte starts and the least code point
// it may carry (overlong forms are invalid); 0 for a byte that leads nothing.
struct Lead {
    std::size_t len;
    std::uint32_t min;
};
Lead lead_of(std::uint8_t b) {
    if (b < 0x80) return {1, 0};
    if ((b & 0xE0) == 0xC0) return {2, 0x80};
    if ((b & 0xF0) == 0xE0) return {3, 0x800};
    if ((b & 0xF8) == 0xF0) return {4, 0x10000};
    return {0, 0};
}

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

} // namespace

bool says_waiting_for_download(std::string_view text) { return text.find(kDownloadGreeting) != std::string_view::npos; }

bool says_download_disabled(std::string_view text) {
    const auto same = [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), kDownloadDisabled.begin(), kDownloadDisabled.end(), same) !=
           text.end();
}

void Utf8Text::feed(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> joined;
    if (!pending_.empty()) {
        joined = std::move(pending_);
        joined.insert(joined.end(), bytes.begin(), bytes.end());
        bytes = joined;
        pending_.clear();
    }
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        const Lead lead = lead_of(b);
        if (lead.len == 1) {
            text_.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (lead.len == 0) {
            ++i; // stray continuation or invalid lead byte
            continue;
        }
        if (i + lead.len > bytes.size()) {
            // Cut off by the end of this piece: keep it for the next one if
            // what came so far can still be a character.
            if (std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(i) + 1, bytes.end(), is_continuation)) {
                pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
                return;
            }
            ++i;
            continue;
        }
        std::uint32_t cp = b & (0x7F >> lead.len);
        bool ok = true;
        for (std::size_t k = 1; k < lead.len && ok; ++k) {
            ok = is_continuation(bytes[i + k]);
            cp = (cp << 6) | (bytes[i + k] & 0x3F);
        }
        if (!ok || cp < lead.min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            ++i;
            continue;
        }
        text_.append(reinterpret_cast<const char*>(&bytes[i]), lead.len);
        i += lead.len;
    }
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    Utf8Text t;
    t.feed(bytes);
    return t.text();
}

BootText read_boot_text(serial::Transport& port, const BootTextRead& how) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(how.limit);
    Utf8Text text;
    BootText out;
    std::array<std::uint8_t, 4096> buf{};
    std::size_t got = 0;
    // The deadline is checked after each read, so that even a zero limit
    // takes what has already arrived.
    while (got < how.max_bytes) {
        if (how.before_read && !how.before_read()) break;
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        const auto wait = std::min(std::chrono::duration_cast<Clock::duration>(how.poll), left);
        const std::size_t want = std::min(buf.size(), how.max_bytes - got);
        const std::size_t before = text.text().size();
        const auto r = port.read_some(std::span(buf).first(want), std::chrono::ceil<std::chrono::milliseconds>(wait));
        got += r.count;
        text.feed(std::span(buf).first(r.count));
        if (how.until) {
            // Only the new text (with the end of the old) can complete a match;
            // an empty text matches at once.
            const std::size_t len = how.until->size();
            const std::size_t from = std::min(text.text().size(), before + 1 > len ? before + 1 - len : 0);
            if (text.text().find(*how.until, from) != std::string::npos) {
                out.found = true;
                break;
            }
        }
        if (Clock::now() >= deadline) break;
    }
    out.text = text.text();
    return out;
}

} // namespace zantool
