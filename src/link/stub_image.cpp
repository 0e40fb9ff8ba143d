#include "link/stub_image.h"

#include "link/protocol.h"

#include <algorithm>
#include <string>

namespace zantool::stub_image {

namespace {

// The body is what the chip would run. Ours carries a banner and a table of
// the command codes the stub serves, padded to a fixed size so that an
// upload takes several MemData blocks, as a real stub would.
constexpr std::size_t kBodySize = 3 * 1024 + 256;

std::vector<std::uint8_t> body_for(std::uint32_t detect_magic) {
    std::vector<std::uint8_t> body;
    const std::string banner = "quorben stub loader v1";
    body.assign(banner.begin(), banner.end());
    body.push_back(0);
    protocol::put_u32(body, detect_magic);
    using C = protocol::Command;
    for (C op : {C::Sync, C::ReadReg, C::WriteReg, C::ChangeBaud, C::SpiAttach, C::SpiSetParams, C::SpiFlashCommand,
                 C::FlashBegin, C::FlashData, C::FlashEnd, C::FlashDeflBegin, C::FlashDeflData, C::FlashDeflEnd,
                 C::FlashMd5, C::EraseFlash, C::EraseRegion, C::ReadFlash, C::GetSecurityInfo, C::FlashEncryptedData})
        body.push_back(static_cast<std::uint8_t>(op));
    // Fill with a pattern that holds every byte value, SLIP bytes included.
    std::uint32_t x = detect_magic;
    while (body.size() < kBodySize) {
        x = x * 1664525u + 1013904223u;
        body.push_back(static_cast<std::uint8_t>(x >> 24));
    }
    return body;
}

} // namespace

std::vector<std::uint8_t> build(std::uint32_t detect_magic) {
    const std::vector<std::uint8_t> body = body_for(detect_magic);
    std::vector<std::uint8_t> img(kMagic.begin(), kMagic.end());
    protocol::put_u32(img, detect_magic);
    protocol::put_u32(img, static_cast<std::uint32_t>(body.size()));
    protocol::put_u32(img, protocol::data_checksum(body));
    img.insert(img.end(), body.begin(), body.end());
    return img;
}

std::optional<Parsed> parse(std::span<const std::uint8_t> image) {
    if (image.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), image.begin())) return std::nullopt;
    const std::uint32_t len = protocol::get_u32(image, 12);
    if (image.size() - kHeaderSize != len) return std::nullopt;
    Parsed p;
    p.detect_magic = protocol::get_u32(image, 8);
    p.body = image.subspan(kHeaderSize);
    if (protocol::data_checksum(p.body) != protocol::get_u32(image, 16)) return std::nullopt;
    return p;
}

} // namespace zantool::stub_image
