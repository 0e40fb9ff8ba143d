/*
 * Checks the inputs of a secured download: key files, key lengths, key halves and the boot loader.
 * A bad key is thrown as a PlanRefusal that names the input, while boot_loader_refusal hands its
 * reason back as text.
 */
#include "engine/provision_plan.h"

#include "link/secure/secret_file.h"
#include "link/secure/zansecure.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <openssl/crypto.h>

#include <algorithm>

namespace quorben::engine {

namespace {

constexpr std::size_t kXts128KeyBytes = 32;
constexpr std::size_t kXts256KeyBytes = 64;

} // namespace

void require_key_length(zanefuse::ChipId model, std::string_view purpose, std::uint64_t coding_scheme, std::size_t size,
                        std::string_view input) {
    // An empty list means that the chip has no key for this purpose, which gets its own message;
    // otherwise the size must equal one of the listed lengths.
    const std::vector<std::size_t> fits = zanefuse::key_file_bytes(model, purpose, coding_scheme);
    const zanefuse::ModelDef& m = zanefuse::model_def(model);
    const bool coded = zanefuse::in_model(zanefuse::kZan50, model);
    const std::string scheme = coded ? fmt::format(" with CODING_SCHEME {}", coding_scheme) : std::string();
    if (fits.empty()) throw PlanRefusal(fmt::format("{}: a {}{} takes no {} key", input, m.chip_name, scheme, purpose));
    if (std::ranges::find(fits, size) == fits.end())
        throw PlanRefusal(fmt::format("{} holds {} bytes; a {}{} takes {} bytes for {}", input, size, m.chip_name,
                                      scheme, fmt::join(fits, " or "), purpose));
}

// Keys of other lengths pass unchecked, so this does not replace require_key_length. For 64 bytes,
// bytes 0-31 are compared with bytes 32-63, in a time that does not depend on where they differ.
void require_distinct_xts_halves(std::span<const std::uint8_t> key, std::string_view input) {
    if (key.size() != kXts128KeyBytes && key.size() != kXts256KeyBytes) return;
    const std::size_t half = key.size() / 2;
    if (CRYPTO_memcmp(key.data(), key.data() + half, half) == 0)
        throw PlanRefusal(fmt::format("{} is an AES-XTS key whose two halves are equal; use a random key", input));
}

std::optional<std::string> boot_loader_refusal(int secure_boot_version, std::span<const std::uint8_t> trusted,
                                               std::span<const std::uint8_t> image) {
    // The two library calls take key and image in opposite order. Every version other than 1 is
    // handled as version 2.
    if (secure_boot_version == 1) return zansecure::secure_bootloader_v1_failure(trusted, image);
    return zansecure::signed_bootloader_v2_failure(image, trusted);
}

zansecure::SecretBytes read_given_key(const fs::path& path, std::string_view what, std::string_view configured) {
    // With the error code, a path that cannot be examined becomes a PlanRefusal too, not a
    // filesystem_error.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw PlanRefusal(fmt::format("the {} {} does not exist or is not a file", what, configured));
    try {
        return zansecure::read_secret_file(path, 4096);
    } catch (const std::exception& e) {
        throw PlanRefusal(fmt::format("the {} {} cannot be read: {}", what, configured, e.what()));
    }
}

} // namespace quorben::engine
