// The chip's fuses themselves: eleven blocks of 256 one-time-programmable
// bits, kept in state_dir/efuse.json so that they survive a power cycle.
// Bits only ever go from 0 to 1. Write protection is the controller's
// business (efuse_controller.h); what the fuses mean is the security state's
// (security_state.h).
#pragma once

#include "efuse_layout.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vchip {

struct EfuseConfig {
    std::string model; // catalogue model name, "ZAN7100", "ZAN50R1", ...
    std::array<std::uint8_t, 6> mac{};
    bool bad_mac_crc = false;     // burn a MAC CRC that does not match
    bool already_secured = false; // start with flash encryption and secure boot enabled
    bool download_disabled = false;
    bool secure_download_mode = false;
};

// Key purpose codes of docs/efuse.md that the chip acts on.
inline constexpr std::uint8_t kPurposeXts256a = 2;
inline constexpr std::uint8_t kPurposeXts256b = 3;
inline constexpr std::uint8_t kPurposeXts128 = 4;
inline constexpr std::uint8_t kPurposeDigest0 = 9;
inline constexpr std::uint8_t kPurposeDigest2 = 11;

using FuseBlock = std::array<std::uint32_t, 8>;

class FuseStore {
public:
    // Loads state_dir/efuse.json when it was written for this model, else
    // burns a fresh chip from cfg (MAC, CRC, factory locks, the configured
    // switches) and saves it. A damaged file throws: burnt fuses never come
    // back as zeros.
    FuseStore(const EfuseConfig& cfg, std::filesystem::path state_dir);

    const EfuseConfig& config() const { return cfg_; }
    const ChipLayout& layout() const { return *layout_; }
    std::size_t block_count() const { return layout_->blocks.size(); }
    const FuseBlock& block(unsigned n) const { return blocks_[n]; }

    // A block-0 field by name; 0 when the model lacks it.
    [[nodiscard]] std::uint64_t field(const std::string& name) const;
    // The first `bytes` of a key slot in key-file order (the file's first
    // byte is the slot's last).
    [[nodiscard]] std::vector<std::uint8_t> slot_key(const ChipKeySlot& slot, std::size_t bytes) const;
    // True when an RD_DIS bit hides this word of a block from register reads.
    [[nodiscard]] bool read_hidden(unsigned block, unsigned word) const;

    // Sets the given bits of a block (never clears one) and saves.
    void burn(unsigned block, const FuseBlock& bits);
    // Temporary file and rename; a write error is reported on standard error
    // and leaves the old file.
    void save() const;

private:
    void init_fresh();
    [[nodiscard]] bool load();
    void burn_field(const std::string& name, std::uint64_t value);
    void burn_slot(const ChipKeySlot& slot, std::span<const std::uint8_t> key_file_order, std::uint8_t purpose);

    EfuseConfig cfg_;
    std::filesystem::path state_dir_;
    const ChipLayout* layout_ = nullptr;
    std::array<FuseBlock, 11> blocks_{};
};

} // namespace vchip
