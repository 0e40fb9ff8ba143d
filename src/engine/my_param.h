// Link options of an engine (section "ZANTOOL_PARAM" of the panel file),
// read once when the engine is built.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorben::engine {

// Flash pins in the order CLK, Q, D, HD, CS.
using SpiPins = std::array<int, 5>;

struct SpiConnect {
    bool is_default = true;      // "default" in any case
    std::optional<SpiPins> pins; // five comma-separated decimal numbers
    std::string error;           // non-empty: the text is neither; the download job refuses to run
};

SpiConnect parse_spi_connect(std::string_view text);

// Attach value: HD<<24 | CS<<18 | D<<12 | Q<<6 | CLK.
std::uint32_t spi_attach_value(const SpiPins& pins);

// One image of the write step: its offset and path (the step reads the file
// in pieces; it never keeps the whole content).
struct ImageFile {
    std::uint32_t offset = 0;
    std::string path;
};

struct MyParam {
    std::string after = "no_reset";
    std::string before = "default_reset";
    bool compress = true;
    std::string flash_size = "keep";
    bool no_stub = false;
    bool verify = true;
    std::string flash_freq = "keep";
    std::string flash_mode = "keep";
    std::string spi_connect = "default";
    SpiConnect spi; // spi_connect parsed
    // Non-empty: flash_size is neither "keep" nor a size such as "4MB"; the
    // download job refuses to run, before it touches the port.
    std::string flash_size_error;

    // Filled and consumed by the write step, in download-list order.
    std::vector<ImageFile> addr_filename;

    // Reads (and writes back missing or malformed) every option of the panel
    // file that `name` selects for `chip`.
    static MyParam read(std::string_view chip, std::string_view name);
};

} // namespace quorben::engine
