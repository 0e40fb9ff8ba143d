// Connecting: reset the chip into its boot loader, sync, tell the chip by
// its detect magic (docs/protocol.md, "Connecting"); then the stub and the
// raised baud rate.
#include "link/connect.h"

#include "link/boot_text.h"
#include "link/chips.h"
#include "link/loader.h"
#include "link/timeouts.h"

#include <cstdio>

namespace zantool {

namespace {

using protocol::Command;
using protocol::Status;
using Clock = std::chrono::steady_clock;

} // namespace

std::vector<ResetStrategy> Loader::_construct_reset_strategy_sequence(std::string_view mode) const {
    return reset_strategy_cycle(mode);
}

// Makes one reset-and-identify pass and reports in three ways: nullopt means the right chip
// answered, a string is a failure that connect may retry with the next strategy, and an exception
// ends the connection attempt altogether.
std::optional<std::string> Loader::_connect_attempt(const ResetStrategy& strategy, std::string_view mode) {
    detected_magic_ = 0;
    try {
        // Owed answers are collected before the input is discarded; the other way round the
        // channel would wait for answers it had just thrown away. The stored text is cleared
        // before the reset, so what is examined after a failed sync comes from this attempt only.
        channel_.settle();
        port().discard_input();
        channel_.frames().clear();
        channel_.frames().clear_text();
        play_reset(port(), strategy.sequence(), channel_.frames().stop_flag());

        if (mode != "no_reset_no_sync") {
            bool synced = false;
            const Bytes pattern = protocol::sync_pattern();
            // A time-out and a failure status both just use up one try. A lost port is not caught
            // here and leaves the loop at once.
            for (int i = 0; i < timeouts::kSyncTries && !synced; ++i) {
                try {
                    channel_.send_request(Command::Sync, pattern, 0);
                    channel_.await_answer(Command::Sync, timeouts::kSyncAnswer, 0, {});
                    synced = true;
                } catch (const TimeoutError&) {
                } catch (const CommandFailedError&) {}
            }
            if (!synced) {
                // Looked at only after every try failed, since a chip that syncs has shown that
                // its loader is reachable.
                if (says_download_disabled(channel_.frames().text()))
                    throw DownloadModesDisabledError("The chip on " + port().name() +
                                                     " reports that its download modes are disabled (" +
                                                     strategy.describe() + ")");
                // snprintf cuts an overlong strategy description to the buffer; the port name is
                // appended outside it and is never cut.
                char buf[160];
                std::snprintf(buf, sizeof buf, "No answer to Sync (%d tries of %.1f s) after %s on ",
                              timeouts::kSyncTries, timeouts::kSyncAnswer.count(), strategy.describe().c_str());
                return buf + port().name();
            }
            // The ROM answers a Sync several times; drop the rest so that
            // they do not sit in front of the next answer.
            const auto drain_end = timeouts::deadline_after(timeouts::kDrainMax);
            // Ends at the first gap of kDrainQuiet without a frame, or at kDrainMax in total. The
            // min() clamps the last wait, so a chip that keeps sending cannot hold the loop past
            // the overall deadline.
            while (Clock::now() < drain_end) {
                if (!channel_.frames().next(port(),
                                            std::min(drain_end, timeouts::deadline_after(timeouts::kDrainQuiet))))
                    break;
            }
        }

        std::uint32_t magic = 0;
        try {
            magic = read_reg(CHIP_DETECT_MAGIC_REG_ADDR);
        } catch (const CommandFailedError& e) {
            if (e.status() != Status::SecureRefused) throw;
            // Secure download mode hides the register; the security
            // information carries the same value.
            magic = get_security_info().chip_id;
            secure_download_mode = true;
        }
        // Stored before the comparison, so a wrong chip leaves its magic here, while an attempt
        // that fails earlier leaves the 0 set at the start.
        detected_magic_ = magic;
        if (!accept_any_chip_ && magic != CHIP_DETECT_MAGIC_VALUE()) {
            const ChipInfo* found = chip_by_magic(magic);
            const std::string what = found ? "a " + std::string(found->display_name) : "an unknown chip";
            return "Wrong chip on " + port().name() + ": this is " + what + " (detect magic " + hex32(magic) +
                   "), not a " + std::string(CHIP_NAME());
        }
        return std::nullopt;
    } catch (const serial::PortError&) {
        // Handlers are tried in order, so these two must stay ahead of the FatalError one, which
        // turns an exception into a retry.
        throw; // a vanished port does not come back by retrying
    } catch (const DownloadModesDisabledError&) {
        throw; // burnt into the chip's eFuses: no retry connects it
    } catch (const FatalError& e) {
        return std::string(e.what());
    }
}

// Runs outside the handlers of _connect_attempt, so an error other than NotImplementedInROMError
// leaves connect without another retry.
void Loader::_post_connect() {
    if (chip().first_generation() || IS_STUB()) return;
    try {
        const SecurityInfo info = get_security_info();
        // The OR keeps a flag already set while the magic was read. Flags of 0x5 set it (0x5 & 0x4
        // is 4), flags of 0x3 do not.
        secure_download_mode = secure_download_mode || (info.flags & 0x4) != 0;
    } catch (const NotImplementedInROMError&) {}
}

void Loader::connect(std::string_view mode, int attempts) {
    const std::vector<ResetStrategy> cycle = _construct_reset_strategy_sequence(mode);
    std::string last;
    for (int i = 0; i < attempts; ++i) {
        // Strategies repeat in turn: with a cycle of two and seven attempts the indexes are 0, 1,
        // 0, 1, 0, 1, 0. The cycle must not be empty, as its size is the divisor.
        auto err = _connect_attempt(cycle[static_cast<std::size_t>(i) % cycle.size()], mode);
        if (!err) {
            _post_connect();
            return;
        }
        last = *err;
    }
    // Only the reason of the last attempt is reported; it is empty when `attempts` is zero or
    // less.
    throw FatalError("Failed to connect to " + std::string(CHIP_NAME()) + ": " + last);
}

std::unique_ptr<Loader> start_stub_and_raise_baud(std::unique_ptr<Loader> loader, std::uint32_t baud,
                                                  const LinkWarning& warn) {
    if (!loader->IS_STUB()) {
        if (loader->secure_download_mode) {
            // A ROM in secure download mode refuses the stub upload; the
            // caller goes on over the ROM link, as far as the ROM allows.
            warn("WARNING: Stub loader is not supported in Secure Download Mode");
        } else if (loader->stub_is_disabled) {
            warn("WARNING: Stub loader has been disabled for compatibility");
        } else {
            // The assignment destroys the ROM loader only after run_stub has returned its
            // successor, so references to the old loader or its port must not be used beyond this
            // line.
            loader = loader->run_stub();
        }
    }
    // Asked of whichever loader is current by now. An equal rate needs no command at all, which
    // also spares a ROM link the warning below.
    const std::uint32_t kept = loader->port().baud();
    if (baud == kept) return loader;
    try {
        loader->change_baud(baud);
    } catch (const NotImplementedInROMError&) {
        warn("WARNING: ROM doesn't support changing baud rate. Keeping initial baud rate " + std::to_string(kept));
    }
    return loader;
}

std::unique_ptr<Loader> connect_and_start_stub(const ConnectRequest& request, const LinkWarning& warn) {
    std::unique_ptr<Loader> rom;
    try {
        rom = detect_chip(request.port, kSyncBaud, request.mode, request.attempts);
    } catch (const serial::PortError&) {
        // Lets a port failure keep its own type; without this handler ahead of the next one it
        // could be reported as a missing chip.
        throw;
    } catch (const FatalError& e) {
        throw NoChipError(e.what());
    }
    if (!request.expected_model.empty()) {
        const ChipInfo* expected = find_chip(request.expected_model);
        // Compares catalogue ids, not spellings. A model name that find_chip does not know is
        // refused as well, and the message then quotes the name as requested.
        if (expected == nullptr || expected->id != rom->chip().id)
            throw WrongChipError("this is a " + std::string(rom->CHIP_NAME()) + ", not a " +
                                 std::string(expected ? expected->display_name : request.expected_model));
    }
    return start_stub_and_raise_baud(std::move(rom), request.baud, warn);
}

} // namespace zantool
