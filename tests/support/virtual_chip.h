// The one way a test starts a virtual chip: quorben-vchip as its own process,
// reached through a pseudo-terminal or an RFC 2217 socket, with a state folder
// that keeps what the chip holds (flash.bin, efuse.json).
//
//   VirtualChip chip("ZAN50R2");                   // pty, no pacing, a fresh state folder
//   VirtualChip chip("ZAN7100", {.wire = Wire::Rfc2217,
//                                .mac = "02:6B:74:00:00:01",
//                                .extra = {"--fault", "drop-sync"}});
//   link.open(chip.port());                        // "/dev/pts/N" or "rfc2217://127.0.0.1:P"
//   chip.flash(0x10000, 64);  chip.efuses()["fields"]["FLASH_CRYPT_CNT"];
//   chip.restart();                                // a power cycle: same state folder
//
// Options left out take their defaults; `extra` passes any other quorben-vchip
// option as it is ("--fault", "--flash-size", "--control", ...). Pacing (the
// chip answering at the baud rate's pace) is off unless a test is about the
// wire. A state folder given in the options outlives the chip, so a later chip
// can start from it; otherwise the chip's own folder goes with it.
#pragma once

#include "temp_dir.h"
#include "vchip_process.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorben::test {

enum class Wire { Pty, Rfc2217 };

inline const char* wire_name(Wire w) { return w == Wire::Pty ? "pty" : "rfc2217"; }

struct ChipOptions {
    Wire wire = Wire::Pty;
    bool pace = false;
    // Where flash.bin and efuse.json live; a fresh folder of the chip's own when empty.
    std::filesystem::path state{};
    // "--mac": six colon-separated hex bytes.
    std::string mac{};
    // "--boot-log": what the firmware prints once it runs.
    std::string boot_log{};
    // Bytes that flash.bin holds from the start (the rest of the flash is erased).
    std::optional<std::vector<std::uint8_t>> flash_contents{};
    std::vector<std::string> extra{};
};

class VirtualChip {
public:
    // Starts the chip and waits (up to 10 s) until its port is open; throws
    // when quorben-vchip refuses the options or does not start.
    explicit VirtualChip(std::string model, ChipOptions options = {});

    const std::string& model() const { return model_; }
    // The options of the next start: a test may mend or play a fault across a restart().
    ChipOptions& options() { return options_; }
    const std::string& port() const { return process_->port(); }
    Wire wire() const { return options_.wire; }
    const std::filesystem::path& state() const { return state_; }
    // Twelve upper-case hex digits, as a job names the chip; empty without a "--mac".
    std::string mac_digits() const;

    // What the chip holds now, read from its state folder.
    std::vector<std::uint8_t> flash() const;
    std::vector<std::uint8_t> flash(std::uint64_t offset, std::size_t len) const;
    // Its efuse.json; fields and blocks empty before anything was burnt.
    nlohmann::json efuses() const;
    // A fuse field's value, 0 when never burnt.
    std::uint64_t fuse(const std::string& field) const;

    // A power cycle: the same chip starts again from its state folder.
    void restart();
    // The chip off (its port gone) until power_on(); the state folder stays,
    // so a test can change efuse.json or flash.bin meanwhile.
    // Returns the chip's exit status (0 when it ended cleanly), -1 when it
    // was off already or had to be killed.
    int power_off();
    void power_on();
    bool running() const { return process_ != nullptr; }

    // The process itself: signals (SIGSTOP for a chip that hangs), further
    // lines of its output, its exit status.
    VchipProcess& process() { return *process_; }
    void signal(int sig) const { process_->signal(sig); }
    int stop() { return process_->stop(); }

    // The quorben-vchip argument list of the last start (after the program name).
    const std::vector<std::string>& args() const { return args_; }

private:
    std::string model_;
    ChipOptions options_;
    std::unique_ptr<TempDir> own_state_;
    std::filesystem::path state_;
    std::vector<std::string> args_;
    std::unique_ptr<VchipProcess> process_;

    std::vector<std::string> arguments() const;
};

} // namespace quorben::test
