#include "engine/key_record.h"

#include "config/file_io.h"
#include "link/secure/ossl.h"
#include "link/secure/secret_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace quorben::engine {

namespace {

constexpr std::size_t kIvBytes = 16;
constexpr std::size_t kAesBlock = 16;
// A record key file is read whole; anything longer than the largest AES key is wrong anyway.
constexpr std::size_t kMaxRecordKeyFileBytes = 4096;

// A line that holds key hex: wiped when dropped, like the key itself.
class SecretText {
public:
    ~SecretText() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
    std::string text;
};

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
}

void check_folder(const fs::path& dir) {
    std::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    if (st.type() == fs::file_type::not_found)
        throw std::runtime_error("key record folder " + dir.string() +
                                 " does not exist; create it before a download that saves keys");
    if (ec) throw std::runtime_error("cannot inspect key record folder " + dir.string() + ": " + ec.message());
    if (st.type() != fs::file_type::directory)
        throw std::runtime_error("key record folder " + dir.string() + " is not a folder");
}

zansecure::SecretBytes read_record_key(const fs::path& path) {
    zansecure::SecretBytes key;
    try {
        key = zansecure::read_secret_file(path, kMaxRecordKeyFileBytes);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot read the record key file " + path.string() + ": " + e.what());
    }
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        throw std::runtime_error("record key file " + path.string() + " holds " + std::to_string(key.size()) +
                                 " bytes; 16, 24 or 32 expected");
    return key;
}

const EVP_CIPHER* cbc_for(std::size_t key_bytes) {
    switch (key_bytes) {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        default: return EVP_aes_256_cbc();
    }
}

// IV || AES-CBC(key, PKCS#7(plain)); OpenSSL's default padding is PKCS#7,
// including the full block after a plain text of whole blocks.
void append_encrypted_field(std::string& out, const zansecure::SecretBytes& record_key,
                            const zansecure::SecretBytes& plain) {
    const std::vector<std::uint8_t> iv = zansecure::ossl::random_bytes(kIvBytes);
    zansecure::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) zansecure::ossl::fail("key record: cipher context");
    std::vector<std::uint8_t> cipher(plain.size() + kAesBlock);
    int len = 0;
    int tail = 0;
    if (EVP_EncryptInit_ex(ctx.get(), cbc_for(record_key.size()), nullptr, record_key.bytes().data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher.data(), &len, plain.bytes().data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher.data() + len, &tail) != 1)
        zansecure::ossl::fail("key record: AES-CBC encryption");
    cipher.resize(static_cast<std::size_t>(len + tail));
    append_hex(out, iv);
    append_hex(out, cipher);
}

} // namespace

fs::path append_key_record(const fs::path& secure_dir, std::string_view mac,
                           const std::vector<std::optional<zansecure::SecretBytes>>& fields,
                           const std::optional<fs::path>& record_key) {
    if (mac.find_first_of(",\r\n") != std::string_view::npos)
        throw std::runtime_error("key record: the MAC text holds a separator");
    check_folder(secure_dir);
    const std::optional<zansecure::SecretBytes> aes =
        record_key ? std::optional(read_record_key(*record_key)) : std::nullopt;

    SecretText line;
    line.text.reserve(mac.size() + 1 + fields.size() * (1 + 2 * (kIvBytes + 48)));
    line.text.append(mac);
    for (const auto& field : fields) {
        line.text.push_back(',');
        if (!field || field->empty()) continue;
        if (aes)
            append_encrypted_field(line.text, *aes, *field);
        else
            append_hex(line.text, field->bytes());
    }
    line.text.push_back('\n');

    const fs::path file = secure_dir / (aes ? kEncryptedKeyRecordName : kPlainKeyRecordName);
    try {
        config::LockedFile locked = config::LockedFile::open(file, 0600);
        locked.append(line.text, config::Durability::Durable);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot append the key record to " + file.string() + ": " + e.what());
    }
    return file;
}

} // namespace quorben::engine
