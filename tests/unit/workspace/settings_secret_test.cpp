// A lock password that an administrator wrote into the factory page's file in
// plain text, followed through a start: the engines' default write-backs, the
// port settings and the lock. Every write of the file is seen as it is made
// (this program's rename, through which every atomic replace passes), and
// every block of memory is looked at as it is freed.
#include "config/param_save_load.h"
#include "config/tool_path.h"
#include "engine/downloader.h"
#include "engine/downloader_factory.h"
#include "workspace/port_settings.h"
#include "workspace/settings_lock.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <malloc.h>

namespace {

// What is watched for; set while the code under test runs.
std::atomic<bool> g_watching{false};
char g_secret[64];
std::size_t g_secret_size = 0;
std::atomic<int> g_freed_with_secret{0};
std::atomic<int> g_writes{0};
std::atomic<int> g_writes_with_secret{0};
thread_local bool t_observing = false; // the observer's own allocations are not counted

bool holds_secret(const void* p, std::size_t n) {
    return g_secret_size > 0 && ::memmem(p, n, g_secret, g_secret_size) != nullptr;
}

void before_free(void* p) {
    if (p == nullptr || !g_watching.load() || t_observing) return;
    if (holds_secret(p, ::malloc_usable_size(p))) ++g_freed_with_secret;
}

void* allocate(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t n, std::align_val_t a) {
    const auto align = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align + (n == 0 ? align : 0))) return p;
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    before_free(p);
    std::free(p);
}

} // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

// Each atomic replace renames its finished temporary file over the target:
// its content is the write, exactly as it lands.
extern "C" int rename(const char* from, const char* to) noexcept {
    using Rename = int (*)(const char*, const char*);
    static const Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    if (g_watching.load() && std::string_view(to).ends_with("multi_download.conf")) {
        t_observing = true;
        std::ifstream in(from, std::ios::binary);
        const std::string written{std::istreambuf_iterator<char>(in), {}};
        ++g_writes;
        if (holds_secret(written.data(), written.size())) ++g_writes_with_secret;
        t_observing = false;
    }
    return real(from, to);
}

namespace quorben::workspace {
namespace {

using quorben::test::read_text;
using quorben::test::write_text;

constexpr const char* kFile = "configure/zan50r2/multi_download.conf";

class PlainLockPassword : public test::InWorkDir, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        test::InWorkDir::SetUp();
        config::init_path_dict();
        std::snprintf(g_secret, sizeof g_secret, "%s", GetParam());
        g_secret_size = std::strlen(g_secret);
        g_freed_with_secret = 0;
        g_writes = 0;
        g_writes_with_secret = 0;
    }
    void TearDown() override {
        g_watching = false;
        g_secret_size = 0;
        test::InWorkDir::TearDown();
    }
};

// The password goes into the file as a digest before anything else is
// written; no write holds it, and no freed buffer does.
TEST_P(PlainLockPassword, IsHashedBeforeAnyWriteAndLeavesNoCopyInFreedMemory) {
    write_text(kFile,
               std::string("[LOCK]\nlock_setting_password = ") + GetParam() + "\n\n[FLASH_CRYSTAL]\nspispeed = 3\n");

    g_watching = true;
    // As a start of the factory page builds them: engines first, the lock last.
    for (int port = 1; port <= 3; ++port) {
        const auto engine = engine::make_downloader("ZAN50R2", "multi", port);
        ASSERT_NE(engine, nullptr);
        (void)load_port_settings("ZAN50R2", "multi", port);
    }
    const LockPassword lock = load_lock_password("ZAN50R2", "multi");
    g_watching = false;

    EXPECT_GT(g_writes.load(), 10) << "the defaults are written back";
    EXPECT_EQ(g_writes_with_secret.load(), 0) << "writes of the password in clear, of " << g_writes.load();
    EXPECT_EQ(g_freed_with_secret.load(), 0) << "buffers freed still holding the password";

    const std::string text = read_text(kFile);
    EXPECT_EQ(text.find(GetParam()), std::string::npos) << text;
    ASSERT_TRUE(lock.configured());
    EXPECT_TRUE(lock.digest.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << lock.digest;
    EXPECT_NE(text.find("lock_setting_password = " + lock.digest + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("spispeed = 3"), std::string::npos);
    EXPECT_EQ(check_password(lock.digest, GetParam()), PasswordCheck::Match);
}

// A file that cannot be parsed is kept beside the defaults that replace it:
// that copy holds the digest too, never the password.
TEST_P(PlainLockPassword, CopyOfAnUnparsableFileHoldsOnlyTheDigest) {
    write_text(kFile, std::string("[LOCK]\nlock_setting_password = ") + GetParam() + "\nthis line is no setting\n");
    g_watching = true;
    (void)config::conf_get_int("DOWNLOAD", "baudrate1", 115200, "ZAN50R2", "multi");
    g_watching = false;
    EXPECT_EQ(g_writes_with_secret.load(), 0);
    EXPECT_EQ(g_freed_with_secret.load(), 0);
    int copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(kFile).parent_path())) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("multi_download.conf.bad-")) continue;
        ++copies;
        const std::string kept = read_text(e.path());
        EXPECT_EQ(kept.find(GetParam()), std::string::npos) << kept;
        EXPECT_NE(kept.find("lock_setting_password = $argon2id$"), std::string::npos) << kept;
        EXPECT_NE(kept.find("this line is no setting"), std::string::npos) << kept;
    }
    EXPECT_EQ(copies, 1);
}

// A short password lives inside its string object (no heap block of its own)
// and is copied along with the vectors that hold such strings.
INSTANTIATE_TEST_SUITE_P(Passwords, PlainLockPassword,
                         ::testing::Values("q7 lamp", "Quill-Lamp 47 Orchard: gate two, north wing"));

} // namespace
} // namespace quorben::workspace
