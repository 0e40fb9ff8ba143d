// The lock password as the settings file holds it: a digest, never the text.
#include "workspace/settings_lock.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

namespace quorben::workspace {
namespace {

using quorben::test::read_text;
using quorben::test::write_text;
using test::InWorkDir;

class LockPasswordStore : public InWorkDir {
protected:
    // Relative to the fresh working directory; the load calls reach it from the model ZAN50R2, in
    // lower case, and the name multi.
    static constexpr const char* kFile = "configure/zan50r2/multi_download.conf";
};

TEST_F(LockPasswordStore, PlainValueIsReplacedByADigestThatAcceptsOnlyThatPassword) {
    write_text(kFile, "[LOCK]\nlock_setting_password = line-7 Key\n\n[FLASH_CRYSTAL]\nspispeed = 3\n");
    const LockPassword first = load_lock_password("ZAN50R2", "multi");
    EXPECT_TRUE(first.converted);
    EXPECT_FALSE(first.save_failed);
    ASSERT_TRUE(first.configured());
    EXPECT_TRUE(first.digest.starts_with("$argon2id$")) << first.digest;

    const std::string text = read_text(kFile);
    EXPECT_EQ(text.find("line-7"), std::string::npos) << text;
    EXPECT_NE(text.find("lock_setting_password = " + first.digest), std::string::npos) << text;
    EXPECT_NE(text.find("spispeed = 3"), std::string::npos) << "the rest of the file stays";

    EXPECT_EQ(check_password(first.digest, "line-7 Key"), PasswordCheck::Match);
    // Case and a trailing space both count, so the entry must be compared untrimmed; an empty
    // entry gets its own result instead of Mismatch.
    EXPECT_EQ(check_password(first.digest, "line-7 key"), PasswordCheck::Mismatch);
    EXPECT_EQ(check_password(first.digest, "line-7 Key "), PasswordCheck::Mismatch);
    EXPECT_EQ(check_password(first.digest, ""), PasswordCheck::Empty);

    // The next start reads the digest as it is.
    const LockPassword second = load_lock_password("ZAN50R2", "multi");
    EXPECT_FALSE(second.converted);
    EXPECT_EQ(second.digest, first.digest);
    EXPECT_TRUE(second.readable);
}

TEST_F(LockPasswordStore, MissingKeyMeansNoPasswordAndIsWrittenBackEmpty) {
    // No file exists yet, so this load also has to create it.
    const LockPassword p = load_lock_password("ZAN50R2", "multi");
    EXPECT_FALSE(p.configured());
    EXPECT_NE(read_text(kFile).find("[LOCK]\nlock_setting_password = \n"), std::string::npos) << read_text(kFile);
}

TEST_F(LockPasswordStore, PlainValueInAFileThatCannotBeRewrittenStillWorksAndSaysSo) {
    write_text(kFile, "[LOCK]\nlock_setting_password = read only\n");
    // Only the file loses its write bits; its folder stays writable, so the system itself would
    // still allow a rename over it.
    std::filesystem::permissions(kFile, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    const LockPassword p = load_lock_password("ZAN50R2", "multi");
    // The two flags are independent: the digest in memory serves this run, while the file keeps
    // the plain text for a later load to convert again.
    EXPECT_TRUE(p.converted);
    EXPECT_TRUE(p.save_failed);
    EXPECT_EQ(check_password(p.digest, "read only"), PasswordCheck::Match);
    EXPECT_EQ(read_text(kFile), "[LOCK]\nlock_setting_password = read only\n");
}

TEST_F(LockPasswordStore, DamagedDigestMatchesNothingAndIsKept) {
    // Three kinds of damage: nothing after the prefix, a memory cost that is no number, and a long
    // run of letters with no fields at all.
    for (const std::string& damaged : std::vector<std::string>{
             "$argon2id$", "$argon2id$v=19$m=lots,t=2,p=1$c2FsdA$aGFzaA", "$argon2id$" + std::string(200, 'A')}) {
        write_text(kFile, "[LOCK]\nlock_setting_password = " + damaged + "\n");
        const LockPassword p = load_lock_password("ZAN50R2", "multi");
        // The value still counts as a set password, so damage is not mistaken for having none;
        // Unreadable tells it from a wrong entry.
        EXPECT_TRUE(p.configured()) << damaged;
        EXPECT_FALSE(p.readable) << damaged;
        EXPECT_FALSE(p.converted) << "a damaged digest is never taken for a password";
        EXPECT_EQ(check_password(p.digest, "anything"), PasswordCheck::Unreadable) << damaged;
        EXPECT_NE(read_text(kFile).find(damaged), std::string::npos);
    }
}

TEST(PasswordDigest, IsSaltedSoEqualPasswordsGiveDifferentDigests) {
    const std::string a = make_password_digest("same words");
    const std::string b = make_password_digest("same words");
    // The salt differs per call, so digests cannot be compared as text; check_password has to work
    // from the salt inside the digest it is given.
    EXPECT_NE(a, b);
    EXPECT_EQ(check_password(a, "same words"), PasswordCheck::Match);
    EXPECT_EQ(check_password(b, "same words"), PasswordCheck::Match);
    EXPECT_TRUE(is_readable_digest(a));
}

} // namespace
} // namespace quorben::workspace
