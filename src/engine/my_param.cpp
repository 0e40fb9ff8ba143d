/*
 * Collects the link options for one chip and panel name and checks the two whose text must follow
 * a grammar, the SPI pins and the flash size. A text that fails its check does not stop the read:
 * the reason is left in spi.error or flash_size_error, and the caller has to look at both before
 * using the values.
 */
#include "engine/my_param.h"
#include "link/loader.h"

#include "config/param_save_load.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorben::engine {

namespace {

// The casts keep bytes above 127 from reaching isspace as negative numbers, which is undefined.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

constexpr std::string_view kSection = "ZANTOOL_PARAM";

} // namespace

SpiConnect parse_spi_connect(std::string_view text) {
    SpiConnect out;
    std::string_view t = trim(text);
    if (iequals(t, "default")) return out;
    // Cleared before the list is read, so a refused text comes back with is_default false, no pins
    // and an error.
    out.is_default = false;
    SpiPins pins{};
    std::size_t n = 0;
    while (true) {
        auto comma = t.find(',');
        std::string_view field = trim(t.substr(0, comma));
        int value = 0;
        // from_chars stops at the first character that is no decimal digit, so ptr must reach the
        // end of the field: "6x" and "0x6" are refused, not read as 6 and 0. An empty field, as
        // after a trailing comma, is refused too, and a sixth number is caught before it is stored
        // past the array.
        auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value, 10);
        // Pins are 6-bit fields of the attach value.
        if (field.empty() || ec != std::errc{} || ptr != field.data() + field.size() || value < 0 || value > 63 ||
            n == pins.size()) {
            out.error = "spi_connect \"" + std::string(text) +
                        "\" is neither \"default\" nor five pin numbers 0-63 (CLK,Q,D,HD,CS)";
            return out;
        }
        pins[n++] = value;
        if (comma == std::string_view::npos) break;
        t.remove_prefix(comma + 1);
    }
    if (n != pins.size()) {
        out.error = "spi_connect \"" + std::string(text) + "\" gives " + std::to_string(n) +
                    " pin numbers; five are needed (CLK,Q,D,HD,CS)";
        return out;
    }
    out.pins = pins;
    return out;
}

std::uint32_t spi_attach_value(const SpiPins& p) { return zantool::Loader::pins_to_attach_value(p); }

MyParam MyParam::read(std::string_view chip, std::string_view name) {
    using namespace quorben::config;
    // The member initialisers of MyParam are passed in as the fallback values.
    MyParam p;
    p.after = conf_get_text(kSection, "after", p.after, chip, name);
    p.before = conf_get_text(kSection, "before", p.before, chip, name);
    p.compress = conf_get_bool(kSection, "compress", p.compress, chip, name);
    p.flash_size = conf_get_text(kSection, "flash_size", p.flash_size, chip, name);
    p.no_stub = conf_get_bool(kSection, "no_stub", p.no_stub, chip, name);
    p.verify = conf_get_bool(kSection, "verify", p.verify, chip, name);
    p.flash_freq = conf_get_text(kSection, "flash_freq", p.flash_freq, chip, name);
    p.flash_mode = conf_get_text(kSection, "flash_mode", p.flash_mode, chip, name);
    p.spi_connect = conf_get_text(kSection, "spi_connect", p.spi_connect, chip, name);
    p.spi = parse_spi_connect(p.spi_connect);
    if (p.flash_size != "keep") {
        // Stays 0 when flash_size_bytes throws, so an exception and a result of 0 end in the same
        // message.
        std::uint64_t bytes = 0;
        try {
            bytes = zantool::flash_size_bytes(p.flash_size);
        } catch (const std::exception&) {}
        if (bytes == 0)
            p.flash_size_error = "flash_size = " + p.flash_size + " in [" + std::string(kSection) +
                                 "] is not a flash size: \"keep\" or a size such as \"4MB\" or \"512KB\"";
    }
    return p;
}

} // namespace quorben::engine
