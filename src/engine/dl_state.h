// Download state codes of an engine. The worker writes them, the per-port
// panel polls them every 100 ms and counts passes and failures by them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorben::engine {

enum DlState : std::uint8_t {
    ZAN_DL_OK = 0,             // never set by the engine
    ZAN_DL_IDLE = 1,           // at construction and by reset()
    ZAN_DL_CONNECT_ERROR = 2,  // the port cannot be opened
    ZAN_DL_SYNC = 3,           // port open, entering the boot loader
    ZAN_DL_SYNC_ERROR = 4,     // ChipSyncError
    ZAN_DL_ERASE = 5,          // whole-chip erase running
    ZAN_DL_ERASE_ERROR = 6,    // never set by the engine; counted as a failure
    ZAN_DL_DOWNLOADING = 7,    // images being written
    ZAN_DL_DOWNLOAD_ERROR = 8, // most failures
    ZAN_DL_FAIL = 9,           // never set by the engine; counted as a failure
    ZAN_DL_FINISH = 10,        // a job completed
    ZAN_DL_STOP = 11,          // the operator stopped the job
    ZAN_DL_EFUSE_ERROR = 12,   // secure family: MAC check failed
    ZAN_DL_AUTO_RESTART = 13,  // auto mode: chip gone, next one may start
    ZAN_DL_DETECT = 14,        // auto mode: waiting for the written chip to be removed
    ZAN_DL_ENCRYPT = 15,       // never set by the engine
    ZAN_DL_DOWNLOAD_DIS = 240, // chip refuses download mode (the panel calls it ZAN_DL_DISABLE)
    ZAN_DL_VERIFY = 241,       // MD5 verify running
};

// How a front end counts a final state. The factory PASS/FAIL counters, the
// line summary, a port's outcome (the headless tool's exit status and report)
// and the job log's closing banner all follow this one column.
enum class StateOutcome { None, Pass, Fail };

struct StateInfo {
    DlState code;
    std::string_view name; // "ZAN_DL_FINISH", for logs and --json
    StateOutcome outcome;  // as a final state
    bool set_by_engine;
    // The automatic mode (autostart 1) starts the port again after it: every
    // failure, and the pass whose chip has been taken away.
    bool restarts;
};

inline constexpr std::array<StateInfo, 18> kStateTable{{
    // A job of the automatic mode that completed waits for its chip to be
    // taken away and ends in ZAN_DL_AUTO_RESTART: the chip was written and
    // verified, so it passed, and the next chip may start.
    // code, name, outcome, set by the engine, restarts
    {ZAN_DL_OK, "ZAN_DL_OK", StateOutcome::None, false, false},
    {ZAN_DL_IDLE, "ZAN_DL_IDLE", StateOutcome::None, true, false},
    {ZAN_DL_CONNECT_ERROR, "ZAN_DL_CONNECT_ERROR", StateOutcome::Fail, true, true},
    {ZAN_DL_SYNC, "ZAN_DL_SYNC", StateOutcome::None, true, false},
    {ZAN_DL_SYNC_ERROR, "ZAN_DL_SYNC_ERROR", StateOutcome::Fail, true, true},
    {ZAN_DL_ERASE, "ZAN_DL_ERASE", StateOutcome::None, true, false},
    {ZAN_DL_ERASE_ERROR, "ZAN_DL_ERASE_ERROR", StateOutcome::Fail, false, true},
    {ZAN_DL_DOWNLOADING, "ZAN_DL_DOWNLOADING", StateOutcome::None, true, false},
    {ZAN_DL_DOWNLOAD_ERROR, "ZAN_DL_DOWNLOAD_ERROR", StateOutcome::Fail, true, true},
    {ZAN_DL_FAIL, "ZAN_DL_FAIL", StateOutcome::Fail, false, true},
    {ZAN_DL_FINISH, "ZAN_DL_FINISH", StateOutcome::Pass, true, false},
    {ZAN_DL_STOP, "ZAN_DL_STOP", StateOutcome::None, true, false},
    {ZAN_DL_EFUSE_ERROR, "ZAN_DL_EFUSE_ERROR", StateOutcome::Fail, true, true},
    {ZAN_DL_AUTO_RESTART, "ZAN_DL_AUTO_RESTART", StateOutcome::Pass, true, true},
    {ZAN_DL_DETECT, "ZAN_DL_DETECT", StateOutcome::None, true, false},
    {ZAN_DL_ENCRYPT, "ZAN_DL_ENCRYPT", StateOutcome::None, false, false},
    {ZAN_DL_DOWNLOAD_DIS, "ZAN_DL_DOWNLOAD_DIS", StateOutcome::None, true, false},
    {ZAN_DL_VERIFY, "ZAN_DL_VERIFY", StateOutcome::None, true, false},
}};

constexpr const StateInfo* state_info(int code) {
    for (const auto& row : kStateTable)
        if (row.code == code) return &row;
    return nullptr;
}

// "ZAN_DL_FINISH"; "ZAN_DL_?" for a value outside the table.
constexpr std::string_view state_name(int code) {
    const StateInfo* info = state_info(code);
    return info ? info->name : std::string_view{"ZAN_DL_?"};
}

constexpr std::optional<DlState> state_from_name(std::string_view name) {
    for (const auto& row : kStateTable)
        if (row.name == name) return row.code;
    return std::nullopt;
}

constexpr StateOutcome state_outcome(int code) {
    const StateInfo* info = state_info(code);
    return info ? info->outcome : StateOutcome::None;
}

constexpr bool state_passed(int code) { return state_outcome(code) == StateOutcome::Pass; }

// The automatic mode's restart column; false for a value outside the table.
constexpr bool state_restarts(int code) {
    const StateInfo* info = state_info(code);
    return info != nullptr && info->restarts;
}

// Every failure restarts the automatic mode; what restarts has ended a job.
constexpr bool state_table_consistent() {
    for (const auto& row : kStateTable) {
        if (row.outcome == StateOutcome::Fail && !row.restarts) return false;
        if (row.restarts && row.outcome == StateOutcome::None) return false;
    }
    return true;
}
static_assert(state_table_consistent());

} // namespace quorben::engine
