// The loader classes of the catalogue: one ROM class and one stub class per
// model, both a ChipLoader bound to the model's row of kChipTable.
#pragma once

#include "link/loader.h"

#include <memory>
#include <string>

namespace zantool {

// Holds all behaviour the models share and answers model questions from one table row, so a new
// model needs a row and not a new class body. Subclasses add only the binding to a row and the
// stub to create.
class ChipLoader : public Loader {
public:
    std::string_view CHIP_NAME() const override { return info_->display_name; }
    bool IS_STUB() const override { return stub_; }
    // Bytes per flash write block: 1024 for the ROM, 16384 once the stub runs.
    std::uint32_t FLASH_WRITE_SIZE() const override { return stub_ ? kStubWriteSize : kRomWriteSize; }
    std::uint32_t BOOTLOADER_FLASH_OFFSET() const override { return info_->bootloader_offset; }
    std::uint32_t CHIP_DETECT_MAGIC_VALUE() const override { return info_->detect_magic; }
    const ChipInfo& chip() const override { return *info_; }

    std::unique_ptr<Loader> run_stub() override;
    void change_baud(std::uint32_t baud) override;

    static constexpr std::uint32_t kRomWriteSize = 0x400;
    static constexpr std::uint32_t kStubWriteSize = 0x4000;
    // Stub upload block (MemData); small enough for every ROM's buffer.
    static constexpr std::uint32_t kMemBlockSize = 0x800;

protected:
    // Keeps the address of `info`, not a copy, so the row must outlive the loader; rows of
    // kChipTable do.
    ChipLoader(const ChipInfo& info, bool stub, std::unique_ptr<serial::Transport> port);
    // The stub class of the model, empty-handed: run_stub() hands the port over.
    virtual std::unique_ptr<ChipLoader> make_stub() const = 0;

private:
    const ChipInfo* info_;
    // Set only by the constructor: starting the stub yields a second loader instead of flipping
    // this flag.
    bool stub_;
};

// Stands for a chip whose stub is running. The port may be null at first, as when run_stub()
// creates the object and then hands its own port over.
template <ChipId Id>
class StubLoader final : public ChipLoader {
public:
    explicit StubLoader(std::unique_ptr<serial::Transport> port) : ChipLoader(chip_info(Id), true, std::move(port)) {}

protected:
    // Present because the base requires it; run_stub() refuses a stub loader before it gets this
    // far.
    std::unique_ptr<ChipLoader> make_stub() const override { return std::make_unique<StubLoader<Id>>(nullptr); }
};

// Stands for a chip that still runs its ROM loader; run_stub() leads from here to StubLoader of
// the same Id.
template <ChipId Id>
class RomLoader final : public ChipLoader {
public:
    // Opens the port (serial::open_transport) or throws serial::PortError.
    RomLoader(const std::string& port, std::uint32_t baud)
        : ChipLoader(chip_info(Id), false, serial::open_transport(port, baud)) {}
    // Takes over a port opened elsewhere, or null when detection hands the port over afterwards.
    explicit RomLoader(std::unique_ptr<serial::Transport> port) : ChipLoader(chip_info(Id), false, std::move(port)) {}

protected:
    std::unique_ptr<ChipLoader> make_stub() const override { return std::make_unique<StubLoader<Id>>(nullptr); }
};

using ZAN7100ROM = RomLoader<ChipId::ZAN7100>;
using ZAN7100StubLoader = StubLoader<ChipId::ZAN7100>;
using ZAN50ROM = RomLoader<ChipId::ZAN50>;
using ZAN50StubLoader = StubLoader<ChipId::ZAN50>;
using ZAN50M1ROM = RomLoader<ChipId::ZAN50M1>;
using ZAN50M1StubLoader = StubLoader<ChipId::ZAN50M1>;
using ZAN50M2ROM = RomLoader<ChipId::ZAN50M2>;
using ZAN50M2StubLoader = StubLoader<ChipId::ZAN50M2>;
using ZAN50R1ROM = RomLoader<ChipId::ZAN50R1>;
using ZAN50R1StubLoader = StubLoader<ChipId::ZAN50R1>;
using ZAN50R2ROM = RomLoader<ChipId::ZAN50R2>;
using ZAN50R2StubLoader = StubLoader<ChipId::ZAN50R2>;
using ZAN50R4ROM = RomLoader<ChipId::ZAN50R4>;
using ZAN50R4StubLoader = StubLoader<ChipId::ZAN50R4>;
using ZAN50R5ROM = RomLoader<ChipId::ZAN50R5>;
using ZAN50R5StubLoader = StubLoader<ChipId::ZAN50R5>;
using ZAN50R51ROM = RomLoader<ChipId::ZAN50R51>;
using ZAN50R51StubLoader = StubLoader<ChipId::ZAN50R51>;
using ZAN50L1ROM = RomLoader<ChipId::ZAN50L1>;
using ZAN50L1StubLoader = StubLoader<ChipId::ZAN50L1>;
using ZAN50V1ROM = RomLoader<ChipId::ZAN50V1>;
using ZAN50V1StubLoader = StubLoader<ChipId::ZAN50V1>;

} // namespace zantool
