// The image header: the first four bytes of a firmware image. Both header
// patchers work through this view, the workspace's mode and frequency patch of
// the working copies and the combined image, and the engine's flash size
// patch of the boot-loader image (docs/formats.md, "Image header").
//
//   byte 0  magic (kMagic in a valid image)
//   byte 1  image field, not interpreted here
//   byte 2  flash mode code
//   byte 3  flash size code (bits 7-4) and flash frequency code (bits 3-0)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zantool {

class ImageHeader {
public:
    static constexpr std::size_t kSize = 4;
    static constexpr std::uint8_t kMagic = 0xE9;

    // The header of `image`; nullopt when the image is shorter than a header.
    static std::optional<ImageHeader> of(std::span<std::uint8_t> image) {
        if (image.size() < kSize) return std::nullopt;
        return ImageHeader(image.first<kSize>());
    }

    std::uint8_t magic() const { return bytes_[0]; }
    bool has_magic() const { return magic() == kMagic; }

    std::uint8_t mode_code() const { return bytes_[2]; }
    void set_mode_code(std::uint8_t code) { bytes_[2] = code; }

    std::uint8_t size_code() const { return static_cast<std::uint8_t>(bytes_[3] >> 4); }
    void set_size_code(std::uint8_t code) {
        bytes_[3] = static_cast<std::uint8_t>((bytes_[3] & 0x0F) | ((code & 0x0F) << 4));
    }

    std::uint8_t frequency_code() const { return static_cast<std::uint8_t>(bytes_[3] & 0x0F); }
    void set_frequency_code(std::uint8_t code) {
        bytes_[3] = static_cast<std::uint8_t>((bytes_[3] & 0xF0) | (code & 0x0F));
    }

    // Byte 3 as a whole: size and frequency codes.
    std::uint8_t size_and_frequency() const { return bytes_[3]; }

private:
    explicit ImageHeader(std::span<std::uint8_t, kSize> bytes) : bytes_(bytes) {}
    std::span<std::uint8_t, kSize> bytes_;
};

} // namespace zantool
