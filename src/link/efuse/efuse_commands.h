// zanefuse: reads and burns a chip's one-time-programmable eFuses over a
// synchronised link (zantool::Loader), through the eFuse controller the chip
// exposes as registers. Every burn has reached the fuses and been read back
// when the call returns.
//
//   auto cmds = zanefuse::efuse_interface::init_commands(loader, {.do_not_confirm = true});
//   auto& efuses = cmds->efuses();
//   if (efuses["FLASH_CRYPT_CNT"].get().as_int() % 3 == 1) ...
//   cmds->burn_efuse({{"SPI_BOOT_CRYPT_CNT", 7}}, true);
//
// The command object keeps a reference to the loader: it must not outlive it.
#pragma once

#include "link/efuse/efuse_controller.h"
#include "link/efuse/efuse_error.h"
#include "link/efuse/efuse_image.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zantool {
class Loader;
}

namespace zanefuse {

// An integer for flags, counters and numbers; for a block, its bytes as
// two-digit hex pieces separated by single blanks, storage order.
class EfuseValue {
public:
    explicit EfuseValue(std::uint64_t v) : v_(v) {}
    explicit EfuseValue(std::string text) : v_(std::move(text)) {}
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    [[nodiscard]] std::uint64_t as_int() const;       // throws EfuseError for a block
    [[nodiscard]] const std::string& as_text() const; // throws EfuseError for a field
    [[nodiscard]] std::string to_string() const;      // decimal or the text

private:
    std::variant<std::uint64_t, std::string> v_;
};

using FieldValues = std::vector<std::pair<std::string, std::uint64_t>>;

class EfuseCommands;

class EfuseView {
public:
    // Accepted for callers that set them; this library never prompts and
    // never defers a burn.
    bool postpone = false;
    bool do_not_confirm = false;

    class Entry {
    public:
        std::string_view name() const { return name_; }
        [[nodiscard]] EfuseValue get() const;
        [[nodiscard]] bool is_readable() const;
        [[nodiscard]] bool is_writeable() const;
        bool is_block() const { return block_ != nullptr; }
        // The block that holds this block, key name or field.
        [[nodiscard]] unsigned block_index() const;

    private:
        friend class EfuseView;
        Entry(const EfuseView& view, std::string name, const FieldDef* f, const BlockDef* b)
            : view_(view), name_(std::move(name)), field_(f), block_(b) {}
        const EfuseView& view_;
        std::string name_;
        const FieldDef* field_;
        const BlockDef* block_;
    };

    // A field ("FLASH_CRYPT_CNT"), a block ("BLOCK1", "BLOCK_KEY0") or, on
    // ZAN50, a key name ("flash_encryption"); throws EfuseError when unknown.
    [[nodiscard]] Entry operator[](std::string_view name) const;
    [[nodiscard]] EfuseValue get(std::string_view name) const { return (*this)[name].get(); }
    [[nodiscard]] bool has(std::string_view name) const;

    const ModelDef& model() const { return image_.model(); }
    const EfuseImage& image() const { return image_; }

private:
    friend class EfuseCommands;
    explicit EfuseView(const ModelDef& m) : image_(m) {}
    EfuseImage image_;
};

struct InitOptions {
    bool do_not_confirm = false;
};

enum class KeyBytes { Hidden, Shown };

class EfuseCommands {
public:
    EfuseCommands(zantool::Loader& loader, const ModelDef& model, InitOptions opts);

    EfuseView& efuses() { return view_; }
    const EfuseView& efuses() const { return view_; }
    void refresh(); // reads every block again

    // Reports what is wrong with the fuses: a controller left in an error
    // state, a MAC whose CRC does not match. recovery cannot repair fuses;
    // it clears the controller's error state before the check.
    void check_error(bool recovery = false, bool do_not_confirm = false);

    // One call, one set of program commands: all fields or none refused.
    void burn_efuse(const FieldValues& values, bool force = false);
    // blocks[i] <- files[i] with purposes[i] (purposes empty on ZAN7100/ZAN50).
    void burn_key(const std::vector<std::string>& blocks,
                  const std::vector<std::reference_wrapper<std::istream>>& files,
                  const std::vector<std::string>& purposes);
    void burn_key_files(const std::vector<std::string>& blocks, const std::vector<std::filesystem::path>& files,
                        const std::vector<std::string>& purposes);
    void write_protect_efuse(const std::vector<std::string>& names);
    // "1.8V" or "3.3V" (upper case); refused on models without a flash supply fuse.
    void set_flash_voltage(std::string_view voltage);

    // Every field, and every block in bytes except the blocks that hold key
    // slots: those say per slot whether a key is there (and its purpose)
    // unless `key_bytes` is Shown.
    [[nodiscard]] std::string summary(KeyBytes key_bytes = KeyBytes::Hidden) const;
    bool do_not_confirm() const { return opts_.do_not_confirm; }
    // Blocks of every program command so far that burnt or may have burnt
    // (see EfuseController::programmed_blocks), also of a call that failed.
    [[nodiscard]] const std::vector<unsigned>& programmed_blocks() const { return controller_.programmed_blocks(); }

private:
    void apply(const BurnPlan& plan);
    void program_phase(const std::map<unsigned, BlockWords>& phase);

    zantool::Loader& loader_;
    const ModelDef& model_;
    InitOptions opts_;
    EfuseController controller_;
    EfuseView view_;
};

namespace efuse_interface {
// Reads every eFuse of the connected chip; throws EfuseError when the chip's
// model has no table or its eFuses cannot be read.
[[nodiscard]] std::unique_ptr<EfuseCommands> init_commands(zantool::Loader& loader, InitOptions opts = {});
} // namespace efuse_interface

// The command-line form: {"-p", port, "--baud", baud, "summary"} prints the
// summary to `out`; "--show-keys" among the arguments prints the bytes of the
// key blocks too. Returns 0; throws EfuseError on a bad argument list.
int main(const std::vector<std::string>& args, zantool::Loader& loader, std::ostream& out);

// The summary of a connected chip, for `quorben-cli read-efuse`; chip_model
// ("ZAN50R2" or "ZAN50-R2") must match the chip that answers.
[[nodiscard]] std::string summary_text(zantool::Loader& loader, std::string_view chip_model);

} // namespace zanefuse
