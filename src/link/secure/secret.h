// Key material in memory: wiped when dropped, printed as "<redacted>" by
// every formatter, so no key byte can reach a log by accident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#if __has_include(<fmt/format.h>)
#include <fmt/format.h>
#define ZANSECURE_HAVE_FMT 1
#endif

namespace zansecure {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&&) noexcept = default;
    ~SecretBytes();

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    // Upper-case hex, for the key record only (never for a log).
    std::string reveal_hex() const;

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }
    friend std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return os << "<redacted>"; }

private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace zansecure

#ifdef ZANSECURE_HAVE_FMT
template <>
struct fmt::formatter<zansecure::SecretBytes> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const zansecure::SecretBytes&, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(std::string_view{"<redacted>"}, ctx);
    }
};
#endif
