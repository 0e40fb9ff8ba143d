// Every file layout of docs/formats.md, checked by the openssl command-line
// tool exactly as that page tells a reader to check it.
#include "link/secure/zansecure.h"
#include "secure_test_util.h"

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace zansecure;
using namespace sectest;

namespace {

// Brings hex text from different tools to one form, so that plain string comparison works. od puts
// blanks between bytes and breaks long lines, and other printers may use colons or capitals: " 0A
// 1b\n" and "0A:1B" become "0a1b" both.
std::string strip(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ':' || c == '\n' || c == ' '; }), s.end());
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Builds the 16-byte tweak as 32 hex digits: the address goes little-endian into the first four
// bytes and the other twelve stay zero. 0x12345670 gives "70563412" followed by 24 zeros. The CBC
// case passes the same text to openssl as its IV.
std::string le_tweak(std::uint32_t addr) {
    Bytes t(16, 0);
    for (int i = 0; i < 4; ++i) t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(addr >> (8 * i));
    return hex(t);
}

// Rebuilds the derived key outside the library as HKDF-SHA256 over the raw private scalar, with no
// salt given. The info text ends in the bit length, so the shorter keys are separate derivations
// and not prefixes of the 256-bit one.
TEST(SecureBootKey, IsHkdfOfThePrivateScalarForEveryLength) {
    TempDir tmp;
    const auto pem = tmp / "k.pem";
    generate_signing_key("1", "ecdsa256", pem);
    // The DER private key starts with seven bytes of framing: two for the sequence header, three
    // for the version and two for the octet string header. tail therefore starts at byte 8, and
    // head keeps the 32 bytes of the scalar.
    const std::string scalar =
        strip(run(openssl() + " ec -in " + q(pem) +
                  " -no_public -outform DER 2>/dev/null | tail -c +8 | head -c 32 | od -An -tx1"));
    // A shell pipeline reports the status of its last command, so run() does not notice when
    // openssl fails in front of od. The length check catches that: 32 bytes must give 64 digits.
    ASSERT_EQ(scalar.size(), 64u);
    for (int bits : {256, 192, 128}) {
        // The file is opened again for each length, so each derivation reads the PEM from its
        // start.
        std::ifstream in(pem);
        const SecretBytes key = derive_secure_boot_key(in, bits);
        const std::string expect = strip(run(
            openssl() + " kdf -keylen " + std::to_string(bits / 8) + " -kdfopt digest:SHA256 -kdfopt hexkey:" + scalar +
            " -kdfopt 'info:quorben secure boot key " + std::to_string(bits) + "' HKDF"));
        EXPECT_EQ(strip(key.reveal_hex()), expect) << bits;
    }
}

// One row of the encryption test. key_bytes is the length of the key file, not of the cipher key,
// since a 16-byte file is extended to 32 bytes. image_bytes may be a length that needs padding,
// such as 100.
struct CryptCase {
    const char* name;
    int xts_flag;
    std::size_t key_bytes;
    // Flash address of the first image byte. It enters every unit's tweak, so the same image at
    // another offset encrypts differently.
    std::uint32_t offset;
    std::size_t image_bytes;
    const char* cipher; // openssl enc name (ECB for the XTS halves)
};

class FlashEncryption : public ::testing::TestWithParam<CryptCase> {};

// Encrypts the image once through the stream interface, then repeats the work unit by unit with
// openssl and compares each piece. Going by unit lets a failure name the flash address at which
// the two disagree. The decryption at the end closes the circle.
TEST_P(FlashEncryption, EachUnitIsTheOpensslCipherWithItsAddressAsTweak) {
    const CryptCase& c = GetParam();
    TempDir tmp;
    const Bytes key = random_bytes(c.key_bytes, 11);
    const Bytes plain = random_bytes(c.image_bytes, 12);
    write_file(tmp / "key.bin", key);
    write_file(tmp / "plain.bin", plain);
    {
        // The inner scope closes the output stream, which flushes it. Without that, read_file
        // below could see a file that is still short.
        std::ifstream k(tmp / "key.bin", std::ios::binary), img(tmp / "plain.bin", std::ios::binary);
        std::ofstream out(tmp / "enc.bin", std::ios::binary);
        encrypt_flash_data(k, out, c.offset, 15, c.xts_flag, img);
    }
    const Bytes enc = read_file(tmp / "enc.bin");
    const std::size_t unit = flash_unit_size(c.xts_flag);
    // The output is the image rounded up to whole units. For XTS with its 16-byte unit, 100 bytes
    // give (100 + 15) / 16 = 7 units, so 112 bytes.
    ASSERT_EQ(enc.size() % unit, 0u);
    ASSERT_EQ(enc.size(), (plain.size() + unit - 1) / unit * unit);

    // The cipher key: the file itself, or for 16 bytes the file followed by
    // the first 16 bytes of its SHA-256.
    std::string key_hex = hex(key);
    // XTS splits this text in the middle. With a 16-byte file the first half is the file itself
    // and the second half is the start of its digest, 32 hex digits each.
    if (c.key_bytes == 16)
        key_hex +=
            strip(run(openssl() + " dgst -sha256 -binary " + q(tmp / "key.bin") + " | head -c 16 | od -An -tx1"));

    // The last unit is filled with 0xFF, the value of erased flash. Decryption cannot tell this
    // filling from data, so the round trip below is compared with the padded image and not with
    // the original one.
    Bytes padded = plain;
    padded.resize(enc.size(), 0xFF);
    // Encrypts whole blocks by way of two scratch files, which the next call overwrites, so the
    // result is read back at once. With -nopad the output is as long as the input; openssl would
    // otherwise append a padding block.
    auto ecb = [&](const std::string& cipher, const std::string& k, const Bytes& block) {
        write_file(tmp / "in.bin", block);
        run(openssl() + " enc -" + cipher + " -e -nopad -K " + k + " -in " + q(tmp / "in.bin") + " -out " +
            q(tmp / "out.bin"));
        return read_file(tmp / "out.bin");
    };
    // XORs b into a copy of a. The loop runs over the length of a, so b must be at least as long.
    auto x = [](Bytes a, const Bytes& b) {
        for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
        return a;
    };
    for (std::size_t at = 0; at < enc.size(); at += unit) {
        const Bytes p(padded.begin() + static_cast<long>(at), padded.begin() + static_cast<long>(at + unit));
        const Bytes got(enc.begin() + static_cast<long>(at), enc.begin() + static_cast<long>(at + unit));
        // The tweak counts in flash addresses, not file positions. At offset 0x10000 the second
        // XTS unit has address 0x10010 and its tweak starts with the bytes 10 00 01 00.
        const std::string tweak = le_tweak(c.offset + static_cast<std::uint32_t>(at));
        if (c.xts_flag == 1) {
            // One-block XTS data unit: T = AES(K2, tweak); C = AES(K1, P xor T) xor T.
            const std::string k1 = key_hex.substr(0, key_hex.size() / 2), k2 = key_hex.substr(key_hex.size() / 2);
            const std::string ecb_name = c.cipher;
            Bytes tweak_bytes(16);
            // The tweak is hex text up to here, but ecb() encrypts raw bytes, so each pair of
            // digits is turned back into one byte.
            for (std::size_t i = 0; i < 16; ++i)
                tweak_bytes[i] = static_cast<std::uint8_t>(std::stoi(tweak.substr(2 * i, 2), nullptr, 16));
            const Bytes t = ecb(ecb_name, k2, tweak_bytes);
            EXPECT_EQ(x(ecb(ecb_name, k1, x(p, t)), t), got) << "unit at " << c.offset + at;
        } else {
            // Each unit is a CBC run of its own with its address as IV. Nothing is chained from
            // one unit to the next, so a unit can be decrypted without its neighbours.
            write_file(tmp / "unit.bin", p);
            run(openssl() + " enc -" + c.cipher + " -e -nopad -K " + key_hex + " -iv " + tweak + " -in " +
                q(tmp / "unit.bin") + " -out " + q(tmp / "unit.enc"));
            EXPECT_EQ(read_file(tmp / "unit.enc"), got) << "unit at " << c.offset + at;
        }
    }
    EXPECT_EQ(decrypt_flash(key, c.offset, c.xts_flag, enc), padded);
}

// The rows mix padded and exact lengths. 0x12345670 has four different bytes, so a tweak in the
// wrong byte order cannot pass, and offset 0 covers a first tweak of zeros.
const CryptCase kCryptCases[] = {
    {"Xts128From32ByteKey", 1, 32, 0x10000, 100, "aes-128-ecb"},
    {"Xts128From16ByteKey", 1, 16, 0x0, 48, "aes-128-ecb"},
    {"Xts256From64ByteKey", 1, 64, 0x12345670, 32, "aes-256-ecb"},
    {"Cbc256PerUnitForFlagZero", 0, 32, 0x1000, 70, "aes-256-cbc"},
};
INSTANTIATE_TEST_SUITE_P(Formats, FlashEncryption, ::testing::ValuesIn(kCryptCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Each row spoils one thing and expects the message to name it. The 32-byte keys here repeat one
// letter, so their XTS halves are equal. The rows for offset and configuration therefore also hold
// that those two are refused before the halves are compared.
TEST(FlashEncryptionErrors, AreClear) {
    struct Case {
        const char* name;
        std::size_t key_bytes;
        std::uint32_t offset;
        int config;
        int flag;
        const char* text;
    };
    const Case cases[] = {
        {"short key", 20, 0, 15, 1, "20 bytes"},
        {"cbc key", 64, 0, 15, 0, "64 bytes"},
        {"misaligned", 32, 0x1008, 15, 1, "not a multiple"},
        {"config", 32, 0, 14, 1, "configuration 14"},
        {"flag", 32, 0, 15, 2, "XTS flag 2"},
        {"empty key", 0, 0, 15, 1, "0 bytes"},
    };
    for (const auto& c : cases) {
        std::istringstream key(std::string(c.key_bytes, 'k')), img(std::string(64, 'x'));
        std::ostringstream out;
        try {
            encrypt_flash_data(key, out, c.offset, c.config, c.flag, img);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const SecureError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
        }
        // A refusal has to come before the first byte is written, or the caller would keep a
        // partial image.
        EXPECT_TRUE(out.str().empty()) << c.name;
    }
    // XTS needs two different halves; an all-zero key is a mistake, not a key.
    EXPECT_THROW(encrypt_flash(Bytes(32, 0), 0, 1, Bytes(16, 1)), SecureError);
}

// Takes the output apart by offset: a marker at 0, the length at 8, the IV at 0x10, the HMAC at
// 0x30, 0xFF up to 0x1000 and then the loader. The HMAC covers the IV followed by the padded
// loader; the marker and the length are outside it.
TEST(SecureBootV1, DigestSectorIsHmacOfIvAndPaddedLoader) {
    TempDir tmp;
    const Bytes key = random_bytes(32, 21), iv = random_bytes(32, 22), loader = random_bytes(1000, 23);
    write_file(tmp / "key.bin", key);
    write_file(tmp / "iv.bin", iv);
    write_file(tmp / "bl.bin", loader);
    {
        std::ifstream k(tmp / "key.bin", std::ios::binary), ivf(tmp / "iv.bin", std::ios::binary),
            img(tmp / "bl.bin", std::ios::binary);
        digest_secure_bootloader(k, tmp / "out.bin", &ivf, img);
    }
    const Bytes out = read_file(tmp / "out.bin");
    ASSERT_EQ(out.size(), 0x1000u + 1024u); // loader padded to 32 bytes
    EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "QBSBDIG1");
    // The length is stored little-endian and counts the padded loader: 1000 bytes round up to
    // 1024, stored as 00 04.
    EXPECT_EQ(out[8] | (out[9] << 8), 1024);
    EXPECT_EQ(Bytes(out.begin() + 0x10, out.begin() + 0x30), iv);
    Bytes body(out.begin() + 0x1000, out.end());
    Bytes expect_body = loader;
    expect_body.resize(1024, 0xFF);
    EXPECT_EQ(body, expect_body);

    Bytes mac_input = iv;
    mac_input.insert(mac_input.end(), body.begin(), body.end());
    write_file(tmp / "mac_input.bin", mac_input);
    const std::string mac = strip(run(openssl() + " dgst -sha256 -mac HMAC -macopt hexkey:" + hex(key) + " -binary " +
                                      q(tmp / "mac_input.bin") + " | od -An -tx1"));
    EXPECT_EQ(hex(Bytes(out.begin() + 0x30, out.begin() + 0x50)), mac);
    EXPECT_TRUE(std::all_of(out.begin() + 0x50, out.begin() + 0x1000, [](auto b) { return b == 0xFF; }));

    // Without an IV file the vector is random; a wrong-sized one is refused.
    std::ifstream k2(tmp / "key.bin", std::ios::binary), img2(tmp / "bl.bin", std::ios::binary);
    std::istringstream short_iv("1234");
    EXPECT_THROW(digest_secure_bootloader(k2, tmp / "out2.bin", &short_iv, img2), SecureError);
}

// One PEM file feeds the library's digest and signature as well as openssl's public key, so the
// three can be checked against each other.
TEST(SecureBootV2, DigestAndSignatureCheckWithOpenssl) {
    TempDir tmp;
    const auto pem = tmp / "sign.pem";
    generate_signing_key("1", "ecdsa256", pem);
    write_public_key_digest(pem, tmp / "digest.bin");
    // The DER public key ends in the uncompressed point: a format byte and two 32-byte
    // coordinates, 65 bytes together. The digest is taken over just these bytes.
    const std::string expect_digest =
        strip(run(openssl() + " ec -in " + q(pem) +
                  " -pubout -outform DER 2>/dev/null | tail -c 65 | openssl dgst -sha256 -binary | od -An -tx1"));
    EXPECT_EQ(hex(read_file(tmp / "digest.bin")), expect_digest);

    const Bytes loader = random_bytes(5000, 31);
    std::ifstream in(pem);
    const Bytes signed_image = sign_bootloader_v2(in, loader);
    // The loader is padded to a multiple of 0x1000, so 5000 bytes become 0x2000, and one signature
    // sector of 0x1000 follows.
    ASSERT_EQ(signed_image.size(), 0x2000u + 0x1000u);
    const Bytes body(signed_image.begin(), signed_image.begin() + 0x2000);
    const Bytes sector(signed_image.begin() + 0x2000, signed_image.end());
    EXPECT_EQ(std::string(sector.begin(), sector.begin() + 6), "QBSIG2");
    EXPECT_EQ(sector[8] | (sector[9] << 8), 0x2000);
    // A DER-encoded ECDSA signature varies in length with its two integers. The sector stores the
    // length in front of it, and cutting at a fixed size would hand openssl trailing bytes.
    const std::size_t sig_len = sector[0x58] | (sector[0x59] << 8);
    write_file(tmp / "body.bin", body);
    write_file(tmp / "sig.der", Bytes(sector.begin() + 0x5A, sector.begin() + 0x5A + static_cast<long>(sig_len)));
    run(openssl() + " ec -in " + q(pem) + " -pubout -out " + q(tmp / "pub.pem") + " 2>/dev/null");
    // openssl hashes body.bin itself, so this also shows that the signature covers the padding but
    // not the signature sector.
    const std::string verdict = run(openssl() + " dgst -sha256 -verify " + q(tmp / "pub.pem") + " -signature " +
                                    q(tmp / "sig.der") + " " + q(tmp / "body.bin"));
    EXPECT_NE(verdict.find("Verified OK"), std::string::npos) << verdict;
    // The public point in the sector is the one the digest was taken of.
    write_file(tmp / "point.bin", Bytes(sector.begin() + 0x10, sector.begin() + 0x51));
    EXPECT_EQ(strip(run(openssl() + " dgst -sha256 -binary " + q(tmp / "point.bin") + " | od -An -tx1")),
              expect_digest);
}

} // namespace
