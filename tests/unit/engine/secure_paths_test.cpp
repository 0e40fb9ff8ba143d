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
