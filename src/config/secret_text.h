// Text that may hold a secret (a password an administrator typed into a
// settings file): every block of memory it used is wiped before it is given
// back, including the blocks a growing string leaves behind.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <string.h>

namespace quorben::config {

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        ::explicit_bzero(p, n * sizeof(T));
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
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
    s.clear();
}

} // namespace quorben::config
