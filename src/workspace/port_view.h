// What a port panel shows and decides, without a window: the state tile's
// text and colour per state, the PASS/FAIL counters, when a port restarts
// itself, the MAC box and port 1's detected-information text.
#pragma once

#include "engine/downloader.h"
#include "engine/err_define.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorben::workspace {

struct TileColour {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const TileColour&) const = default;
};
inline constexpr TileColour kTileGreen{0, 255, 0};
inline constexpr TileColour kTileRed{255, 0, 0};
inline constexpr TileColour kTileCyan{0, 255, 255};
inline constexpr TileColour kTileYellow{255, 255, 0};
inline constexpr TileColour kTileGrey{192, 192, 192};

struct TileLook {
    std::string_view text; // UTF-8, two lines each starting with a blank
    TileColour colour;
};

// The tile of a state code; nothing for a code without an entry (ZAN_DL_OK,
// values outside the table), which leaves the tile as it is.
std::optional<TileLook> state_tile(int code);
// What the tile shows after a stop or a refused start.
TileLook stop_tile();

// The automatic mode: a port with autostart exactly 1 starts again after an
// error state or after the written chip was taken away (the state table's
// restart column).
bool restarts_after(int state, int autostart);

// The factory counters, by the state table's outcome column: ZAN_DL_FINISH
// and ZAN_DL_AUTO_RESTART (the automatic mode's pass, once its chip is taken
// away) count as a pass, the failure states as a fail, a stop as neither.
enum class CountChange { None, Pass, Fail };
CountChange count_change(int final_state);

struct PassFail {
    std::int64_t pass = 0;
    std::int64_t fail = 0;
    void count(int final_state);
};
// "STATISTICS" / "PASS{num}", "FAIL{num}" of the workspace's file; a garbled
// or negative value reads as 0.
PassFail load_counters(std::string_view chip, std::string_view name, int num);
bool save_counters(std::string_view chip, std::string_view name, int num, const PassFail& counters);

// The MAC box while a chip downloads: AP and STA, then BT and ETHERNET for
// the second generation (not ZAN50M1), or only BLE for ZAN50L1.
std::string mac_box_text(std::string_view chip, const engine::ChipIdentity& id);

// Port 1's detected information: flash vendor, device id with mode and size,
// and the crystal in MHz.
std::string detected_info_text(const engine::ChipIdentity& id);
// The crystal frequency snapped to 40, 26 or 24 MHz when close, in whole MHz.
int crystal_mhz(double hz);

// Why a port failed, in the operator's words: the numbered message's first
// line, then what lay beneath it ("8-download data fail: the chip stopped
// answering at 0x67fe0"). A path of a working copy below dl_temp/ reads as the
// operator's image among `images` that it was copied from (by file name).
std::string failure_note(const engine::FailureReport& failure, const std::vector<std::string>& images);
// The cause part alone (after the colon); empty when nothing is known beneath the message.
std::string failure_cause(const engine::FailureReport& failure, const std::vector<std::string>& images);
// Working-copy paths in `text` replaced by the operator's image they were copied from.
std::string operator_paths(std::string text, const std::vector<std::string>& images);

} // namespace quorben::workspace
