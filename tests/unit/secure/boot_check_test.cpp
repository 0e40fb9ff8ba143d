// The host's check of a boot loader under secure boot: it accepts exactly
// the images the chip's ROM boots (docs/formats.md), so that a download never
// burns secure boot for a loader the chip will refuse at its next reset.
#include "link/secure/ossl.h"
#include "link/secure/zansecure.h"
#include "secure_test_util.h"

#include <fstream>
#include <functional>

using namespace zansecure;
using namespace sectest;

namespace {

Bytes loader_body() {
    Bytes b(0x1800);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    b[0] = 0xE9;
    return b;
}

Bytes signed_by(const std::filesystem::path& pem, const Bytes& body) {
    std::ifstream in(pem);
    return sign_bootloader_v2(in, body);
}

Bytes digest_of(const std::filesystem::path& pem) {
    std::ifstream in(pem);
    return public_key_digest(in);
}

struct V2Case {
    std::string name;
    std::function<Bytes(const Bytes& signed_image, const Bytes& other_signed)> image;
    std::size_t digest_bytes; // of the signer's digest the chip keeps
    std::optional<std::string> refusal;
};

TEST(BootLoaderCheck, Version2AcceptsOnlyALoaderSignedByTheTrustedKey) {
    TempDir tmp;
    const auto signer = tmp / "signer.pem";
    const auto other = tmp / "other.pem";
    generate_signing_key("1", "ecdsa256", signer);
    generate_signing_key("1", "ecdsa256", other);
    const Bytes body = loader_body();
    const Bytes good = signed_by(signer, body);
    const Bytes foreign = signed_by(other, body);
    const Bytes digest = digest_of(signer);
    const std::vector<V2Case> cases{
        {"signed", [](const Bytes& g, const Bytes&) { return g; }, 32, std::nullopt},
        {"signed, the first half of the digest kept", [](const Bytes& g, const Bytes&) { return g; }, 16, std::nullopt},
        {"unsigned", [&](const Bytes&, const Bytes&) { return body; }, 32, "no boot loader signature"},
        {"another signer", [](const Bytes&, const Bytes& f) { return f; }, 32, "not the configured public key digest"},
        {"body changed after signing",
         [](const Bytes& g, const Bytes&) {
             Bytes b = g;
             b[0x100] ^= 1;
             return b;
         },
         32, "does not verify"},
        {"signature sector not behind the signed image",
         [](const Bytes& g, const Bytes&) {
             Bytes b = g;
             b[0x2000 + 9] = 0x10; // a stored length of 0x1000, not the sector's place 0x2000
             return b;
         },
         32, "does not follow"},
    };
    for (const V2Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto why = signed_bootloader_v2_failure(c.image(good, foreign), std::span(digest).first(c.digest_bytes));
        EXPECT_EQ(why.has_value(), c.refusal.has_value()) << why.value_or("accepted");
        if (why && c.refusal) {
            EXPECT_NE(why->find(*c.refusal), std::string::npos) << *why;
        }
    }
}

TEST(BootLoaderCheck, Version1AcceptsOnlyTheDigestOfTheBurntKey) {
    const Bytes body = loader_body();
    const Bytes iv(32, 0x11);
    for (std::size_t len : {32u, 24u}) {
        SCOPED_TRACE(len);
        const Bytes key(len, 0x42);
        const Bytes other(len, 0x43);
        const Bytes image = secure_bootloader_v1(key, iv, body);
        EXPECT_FALSE(secure_bootloader_v1_failure(key, image));
        EXPECT_TRUE(secure_bootloader_v1_failure(other, image));
        Bytes changed = image;
        changed[0x1000 + 5] ^= 1;
        EXPECT_TRUE(secure_bootloader_v1_failure(key, changed));
        EXPECT_TRUE(secure_bootloader_v1_failure(key, body)) << "a loader without its digest sector";
    }
}

} // namespace
