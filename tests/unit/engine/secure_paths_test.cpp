#include "engine/secure_paths.h"

#include <gtest/gtest.h>

using namespace quorben::engine;

TEST(SecurePaths, StoredValuesNameTheSameFileHere) {
    struct Case {
        const char* value;
        const char* path;
    };
    const Case cases[] = {
        {".\\secure\\public_key_digest.bin", "./secure/public_key_digest.bin"},
        {"secure\\keys\\lamp.bin", "secure/keys/lamp.bin"},
        {"..\\shared\\lamp.bin", "../shared/lamp.bin"},
        {"./secure/flash_encrypt_key.bin", "./secure/flash_encrypt_key.bin"},
        {"lamp.bin", "lamp.bin"},
        {"", ""},
        // Absolute here: a backslash is part of a file name.
        {"/srv/keys\\lamp.bin", "/srv/keys\\lamp.bin"},
        // Absolute on Windows: kept, not turned into another path below the working folder or the root.
        {"C:\\keys\\lamp.bin", "C:\\keys\\lamp.bin"},
        {"\\keys\\lamp.bin", "\\keys\\lamp.bin"},
        {"\\\\server\\share\\lamp.bin", "\\\\server\\share\\lamp.bin"},
    };
    for (const Case& c : cases) EXPECT_EQ(stored_path(c.value), std::filesystem::path(c.path)) << c.value;
}

TEST(SecurePaths, DefaultsLieInTheSecureFolder) {
    for (std::string_view p : {kDefaultPublicKeyDigestPath, kDefaultCustomerKeyPath})
        EXPECT_EQ(stored_path(p).parent_path(), secure_dir()) << p;
}

TEST(SecurePaths, KeyFilesAreNamedByTheChipsMac) {
    EXPECT_EQ(flash_key_file("026B74000001"), secure_dir() / "flash_encrypt_key_026B74000001.bin");
    EXPECT_EQ(boot_key_file("026B74000001"), secure_dir() / "secure_boot_key_026B74000001.bin");
    EXPECT_EQ(boot_pem_file("026B74000001"), secure_dir() / "secure_boot_key_026B74000001.pem");
    // A chip that was not identified has no file of its own, so none is named for it.
    for (std::string_view mac : {"", "026B7400000", "026B740000012", "************", "02:6B:74:00:00:01", "../../etc1"})
        EXPECT_THROW((void)flash_key_file(mac), std::invalid_argument) << mac;
}
