// Key files on disk: modes whatever the umask, whole-file replacement, clear
// errors for missing or malformed inputs, and keys that never print.
#include "link/secure/secret_file.h"
#include "link/secure/zansecure.h"
#include "secure_test_util.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace zansecure;
using namespace sectest;

namespace {

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t old_;
};

TEST(SecretFiles, KeysAre0600InA0700FolderWhateverTheUmask) {
    TempDir tmp;
    UmaskGuard open_umask(0);
    const auto secure = tmp / "secure";
    const auto pem = secure / "secure_boot_key_1.pem";
    generate_signing_key("1", "ecdsa256", pem);
    EXPECT_EQ(mode_of(secure), 0700u);
    EXPECT_EQ(mode_of(pem), 0600u);

    const auto digest = secure / "secure_boot_key_1.bin";
    digest_private_key_file(pem, 256, digest);
    EXPECT_EQ(mode_of(digest), 0600u);
    EXPECT_EQ(std::filesystem::file_size(digest), 32u);

    // An existing folder of ours that others can read is tightened.
    const auto loose = tmp / "loose";
    std::filesystem::create_directory(loose);
    ::chmod(loose.c_str(), 0755);
    write_secret_file(loose / "k.bin", Bytes(32, 7));
    EXPECT_EQ(mode_of(loose), 0700u);
    EXPECT_EQ(mode_of(loose / "k.bin"), 0600u);
}

TEST(SecretFiles, ReplacementIsWholeAndLeavesNoTemporaryFiles) {
    TempDir tmp;
    const auto f = tmp / "key.bin";
    write_file(f, Bytes(100, 1));
    ::chmod(f.c_str(), 0644);
    write_secret_file(f, Bytes(32, 2));
    EXPECT_EQ(read_file(f), Bytes(32, 2));
    EXPECT_EQ(mode_of(f), 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1);

    // A fresh signing key replaces the old one (every secured download makes a new one).
    const auto pem = tmp / "k.pem";
    generate_signing_key("1", "ecdsa256", pem);
    const Bytes first = read_file(pem);
    generate_signing_key("1", "ecdsa256", pem);
    EXPECT_NE(read_file(pem), first);
}

TEST(SecretFiles, ARemovedKeyFileIsOverwrittenWithZerosFirst) {
    TempDir tmp;
    const auto f = tmp / "key.bin";
    write_secret_file(f, Bytes(5000, 0x5A));
    // A second name of the same file shows what became of its bytes.
    const auto witness = tmp / "witness";
    std::filesystem::create_hard_link(f, witness);
    remove_secret_file(f);
    EXPECT_FALSE(std::filesystem::exists(f));
    EXPECT_EQ(read_file(witness), Bytes(5000, 0));

    EXPECT_NO_THROW(remove_secret_file(tmp / "gone.bin"));
    // A link is not followed: what it points at stays as it is.
    const auto target = tmp / "target.bin";
    write_file(target, Bytes(32, 7));
    std::filesystem::create_symlink(target, tmp / "link.bin");
    EXPECT_THROW(remove_secret_file(tmp / "link.bin"), SecureError);
    EXPECT_EQ(read_file(target), Bytes(32, 7));
}

TEST(SecretFiles, BadInputsGiveErrorsThatNameTheProblem) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* text;
    };
    write_file(tmp / "not.pem", Bytes{'h', 'e', 'l', 'l', 'o'});
    const Case cases[] = {
        {"version", [&] { generate_signing_key("2", "ecdsa256", tmp / "a.pem"); }, "version"},
        {"scheme", [&] { generate_signing_key("1", "rsa3072", tmp / "a.pem"); }, "scheme"},
        {"missing key", [&] { digest_private_key_file(tmp / "none.pem", 256, tmp / "d.bin"); }, "none.pem"},
        {"not pem", [&] { digest_private_key_file(tmp / "not.pem", 256, tmp / "d.bin"); }, "not a PEM private key"},
        {"key length",
         [&] {
             generate_signing_key("1", "ecdsa256", tmp / "k.pem");
             digest_private_key_file(tmp / "k.pem", 512, tmp / "d.bin");
         },
         "512 bits"},
        {"missing secret", [&] { (void)read_secret_file(tmp / "gone.bin"); }, "gone.bin"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const SecureError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "a.pem"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "d.bin"));
}

TEST(SecretFiles, NonP256KeysAreRefused) {
    TempDir tmp;
    run(openssl() + " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + q(tmp / "p384.pem") +
        " 2>/dev/null");
    std::ifstream in(tmp / "p384.pem");
    EXPECT_THROW((void)derive_secure_boot_key(in, 256), SecureError);
}

TEST(Secrets, RandomKeysHaveTheirLengthAndDiffer) {
    const SecretBytes a = random_key(32), b = random_key(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(random_key(16).size(), 16u);
    EXPECT_FALSE(a == b);
}

TEST(Secrets, NeverPrintTheirBytes) {
    const SecretBytes key(Bytes{0xDE, 0xAD, 0xBE, 0xEF});
    std::ostringstream os;
    os << key;
    EXPECT_EQ(os.str(), "<redacted>");
#ifdef ZANSECURE_HAVE_FMT
    EXPECT_EQ(fmt::format("key={}", key), "key=<redacted>");
#endif
    EXPECT_EQ(key.reveal_hex(), "DEADBEEF");
}

} // namespace
