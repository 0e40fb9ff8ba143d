// Text that may hold a secret (a password an administrator typed into a
// settings file): every block of memory it used is wiped before it is given
// back, including the blocks a growing string leaves behind.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <string.h>
#endif

namespace quorben::config {

// Clears `n` bytes at `p` in a way the compiler may not drop as a dead store.
inline void wipe_bytes(void* p, std::size_t n) noexcept {
#ifdef _WIN32
    ::SecureZeroMemory(p, n);
#else
    ::explicit_bzero(p, n);
#endif
}

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe_bytes(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Wipes the characters of `s` in place and empties it.
inline void wipe(std::string& s) noexcept {
    if (!s.empty()) wipe_bytes(s.data(), s.size());
    s.clear();
}

} // namespace quorben::config
