// A fresh, empty working folder for one test; the previous one is restored after.
#pragma once

#include "temp_dir.h"
#include "test_files.h"

#include <filesystem>
#include <system_error>

namespace quorben::test {

class TempWorkdir {
public:
    TempWorkdir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    TempWorkdir(const TempWorkdir&) = delete;
    TempWorkdir& operator=(const TempWorkdir&) = delete;
    ~TempWorkdir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        // A test may leave the folder read-only; TempDir removes it after this.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all, ec);
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    std::filesystem::path old_;
    TempDir dir_;
};

} // namespace quorben::test
