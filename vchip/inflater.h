// Streaming inflate of one zlib (RFC 1950) stream fed in slices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

struct z_stream_s;

namespace vchip {

class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates one slice, handing each piece of output to sink as it comes.
    // Returns false when the stream is corrupt (or continues past its end).
    [[nodiscard]] bool feed(std::span<const std::uint8_t> slice,
                            const std::function<bool(std::span<const std::uint8_t>)>& sink);
    bool finished() const { return finished_; }

private:
    std::unique_ptr<z_stream_s> zs_;
    bool finished_ = false;
    bool failed_ = false;
};

} // namespace vchip
