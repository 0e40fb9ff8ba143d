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
constexpr std::size_t kMaxKeyBytes = 64;
// A record key file is read whole; anything longer than the largest AES key is wrong anyway.
constexpr std::size_t kMaxRecordKeyFileBytes = 4096;
// Years of a line's chips; the record is read whole to find a chip's earlier lines.
constexpr std::size_t kMaxRecordFileBytes = 256u * 1024u * 1024u;
constexpr mode_t kRecordMode = 0600;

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
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        default:
            return EVP_aes_256_cbc();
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

// Record files hold clear keys: owner only, whatever mode they were found with.
void tighten(const fs::path& file) {
#ifdef _WIN32
    // Windows has no mode bits: the file takes its folder's access rules
    // (ensure_private_folder's), so there is nothing to tighten, only to find.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) config::throw_file_error(ENOENT, "inspect", file);
#else
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) config::throw_file_error(errno, "inspect", file);
    if ((st.st_mode & 077) != 0 && ::chmod(file.c_str(), kRecordMode) != 0)
        config::throw_file_error(errno, "set the mode of", file);
#endif
}

// Calls `line` with each line of `content` (without its '\n') and whether it ended in one.
template <class F>
void for_each_line(std::string_view content, F&& line) {
    for (std::size_t from = 0; from < content.size();) {
        std::size_t end = content.find('\n', from);
        const bool whole = end != std::string_view::npos;
        if (!whole) end = content.size();
        line(content.substr(from, end - from), whole);
        from = end + 1;
    }
}

// `content` with every unmarked line of `mac` given the superseded mark as one
// more field, into `out`, which keeps `room` bytes spare so that appending
// that much never moves (and leaves behind) the text; the number of lines
// marked (0: `out` is left empty).
std::size_t mark_earlier_lines(std::string_view content, std::string_view mac, std::size_t room, std::string& out) {
    std::string mark(1, ',');
    mark += kSupersededMark;
    const auto due = [&](std::string_view l) {
        return l.size() > mac.size() && l.starts_with(mac) && l[mac.size()] == ',' && !l.ends_with(mark);
    };
    std::size_t count = 0;
    for_each_line(content, [&](std::string_view l, bool) { count += due(l) ? 1 : 0; });
    if (count == 0) return 0;
    out.reserve(content.size() + count * mark.size() + room);
    for_each_line(content, [&](std::string_view l, bool whole) {
        out.append(l);
        if (due(l)) out.append(mark);
        if (whole) out.push_back('\n');
    });
    return count;
}

} // namespace

KeyRecordAppend append_key_record(const fs::path& secure_dir, std::string_view mac,
                                  const std::vector<std::optional<zansecure::SecretBytes>>& fields,
                                  const std::optional<fs::path>& record_key) {
    if (mac.empty() || mac.find_first_of(",\r\n") != std::string_view::npos)
        throw std::runtime_error("key record: the MAC text is empty or holds a separator");
    check_folder(secure_dir);
    const std::optional<zansecure::SecretBytes> aes =
        record_key ? std::optional(read_record_key(*record_key)) : std::nullopt;

    SecretText line;
    // Room for the largest field (an encrypted 64-byte key), so the text never moves and leaves a copy behind.
    line.text.reserve(mac.size() + 2 + fields.size() * (1 + 2 * (kIvBytes + kMaxKeyBytes + kAesBlock)));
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
    const fs::path other = secure_dir / (aes ? kPlainKeyRecordName : kEncryptedKeyRecordName);
    KeyRecordAppend done{file, 0};
    try {
        config::LockedFile locked = config::LockedFile::open(file, kRecordMode);
        tighten(file);
        SecretText old;
        old.text = locked.read_all(kMaxRecordFileBytes);
        SecretText marked;
        done.superseded = mark_earlier_lines(old.text, mac, line.text.size(), marked.text);
        if (done.superseded == 0) {
            locked.append(line.text, config::Durability::Durable);
        } else {
            // The new line and the marks go in at once: no reader or crash sees the one without the other.
            marked.text += line.text;
            locked.replace(marked.text, config::FileMode::exactly(kRecordMode), config::Durability::Durable);
        }
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot append the key record to " + file.string() + ": " + e.what());
    }
    // An earlier line in the other record file (record encryption switched
    // since) is marked too, after the new line is safely in.
    std::error_code ec;
    if (fs::is_regular_file(other, ec)) {
        try {
            config::LockedFile locked = config::LockedFile::open(other, kRecordMode);
            tighten(other);
            SecretText old;
            old.text = locked.read_all(kMaxRecordFileBytes);
            SecretText marked;
            const std::size_t n = mark_earlier_lines(old.text, mac, 0, marked.text);
            if (n > 0) locked.replace(marked.text, config::FileMode::exactly(kRecordMode), config::Durability::Durable);
            done.superseded += n;
        } catch (const std::exception& e) {
            throw std::runtime_error("the key record was appended to " + file.string() +
                                     ", but the earlier lines of this chip in " + other.string() +
                                     " could not be marked: " + e.what());
        }
    }
    return done;
}

} // namespace quorben::engine
