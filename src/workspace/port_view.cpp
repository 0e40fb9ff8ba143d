#include "workspace/port_view.h"

#include "config/param_save_load.h"
#include "engine/dl_state.h"
#include "engine/value_dict.h"

#include <array>
#include <fmt/format.h>

namespace quorben::workspace {

namespace {

using namespace engine;

struct TileRow {
    int code;
    TileLook look;
};

constexpr std::string_view kError = "\r\n ERROR\r\n 错误";
constexpr std::string_view kDownload = "\r\n Download\r\n 下载中";
constexpr std::string_view kFinish = "\r\n FINISH\r\n 完成";
constexpr std::string_view kStop = "\r\n STOP\r\n 停止";

constexpr std::array<TileRow, 17> kTiles{{
    {ZAN_DL_IDLE, {"\r\n IDLE\r\n 等待", kTileGreen}},
    {ZAN_DL_CONNECT_ERROR, {kError, kTileRed}},
    {ZAN_DL_SYNC, {"\r\n SYNC\r\n 同步", kTileGreen}},
    {ZAN_DL_SYNC_ERROR, {kError, kTileRed}},
    {ZAN_DL_ERASE, {kDownload, kTileGreen}},
    {ZAN_DL_ERASE_ERROR, {kError, kTileRed}},
    {ZAN_DL_DOWNLOADING, {kDownload, kTileGreen}},
    {ZAN_DL_DOWNLOAD_ERROR, {kError, kTileRed}},
    {ZAN_DL_FAIL, {kError, kTileRed}},
    {ZAN_DL_FINISH, {kFinish, kTileCyan}},
    {ZAN_DL_STOP, {kStop, kTileGrey}},
    {ZAN_DL_EFUSE_ERROR, {kError, kTileRed}},
    {ZAN_DL_AUTO_RESTART, {"\r\n FINISH\r\n 下一个", kTileCyan}},
    {ZAN_DL_DETECT, {kFinish, kTileCyan}},
    {ZAN_DL_ENCRYPT, {"\r\n Encrypt\r\n 加密中", kTileYellow}},
    {ZAN_DL_DOWNLOAD_DIS, {"\r\n DIS\r\n 禁下载", kTileGrey}},
    {ZAN_DL_VERIFY, {"\r\n Verifying\r\n 校验中", kTileGreen}},
}};

constexpr std::string_view kStatistics = "STATISTICS";

std::int64_t counter_value(std::string_view key, std::string_view chip, std::string_view name) {
    const std::int64_t v = config::conf_get_int(kStatistics, key, 0, chip, name);
    return v < 0 ? 0 : v;
}

} // namespace

std::optional<TileLook> state_tile(int code) {
    for (const TileRow& row : kTiles)
        if (row.code == code) return row.look;
    return std::nullopt;
}

TileLook stop_tile() { return {kStop, kTileGrey}; }

bool restarts_after(int state, int autostart) { return autostart == 1 && state_restarts(state); }

CountChange count_change(int final_state) {
    switch (state_outcome(final_state)) {
        case StateOutcome::Pass:
            return CountChange::Pass;
        case StateOutcome::Fail:
            return CountChange::Fail;
        case StateOutcome::None:
            break;
    }
    return CountChange::None;
}

void PassFail::count(int final_state) {
    switch (count_change(final_state)) {
        case CountChange::Pass:
            ++pass;
            break;
        case CountChange::Fail:
            ++fail;
            break;
        case CountChange::None:
            break;
    }
}

PassFail load_counters(std::string_view chip, std::string_view name, int num) {
    const std::string n = std::to_string(num);
    return {counter_value("PASS" + n, chip, name), counter_value("FAIL" + n, chip, name)};
}

bool save_counters(std::string_view chip, std::string_view name, int num, const PassFail& counters) {
    const std::string n = std::to_string(num);
    return config::conf_save_param(chip, name, kStatistics, {{"PASS" + n, counters.pass}, {"FAIL" + n, counters.fail}});
}

std::string mac_box_text(std::string_view chip, const ChipIdentity& id) {
    const auto mac = [](const std::optional<std::string>& m) { return m.value_or(std::string{}); };
    const zantool::MacLabels labels =
        zantool::chip_fact(chip, &zantool::ChipInfo::mac_labels, zantool::MacLabels::ApSta);
    if (labels == zantool::MacLabels::Ble) return "BLE:  " + mac(id.ZAN_MAC_STA);
    std::string text = "AP:  " + mac(id.ZAN_MAC_AP) + "  STA:  " + mac(id.ZAN_MAC_STA) + "\n";
    if (labels == zantool::MacLabels::ApStaBtEthernet)
        text += "BT:  " + mac(id.ZAN_MAC_BT) + "  ETHERNET:  " + mac(id.ZAN_MAC_ETNET) + "\n";
    return text;
}

int crystal_mhz(double hz) {
    const double mhz = hz / 1e6;
    if (mhz > 35 && mhz < 45) return 40;
    if (mhz > 25 && mhz < 29) return 26;
    if (mhz > 22 && mhz < 25) return 24;
    return static_cast<int>(mhz);
}

std::string detected_info_text(const ChipIdentity& id) {
    std::string text;
    if (id.flash_manufacturer_id != -1 && id.flash_device_id != -1) {
        const auto na = [](std::optional<std::string_view> v) { return std::string(v.value_or("N/A")); };
        text += fmt::format("flash vendor:\n{:02X}h : {}\n", id.flash_manufacturer_id,
                            na(flash_vendor(id.flash_manufacturer_id)));
        text += fmt::format("flash devID:\n{:04X}h\n{};{}\n", id.flash_device_id, na(flash_mode(id.flash_device_id)),
                            na(flash_size_text(id.flash_device_id)));
    }
    if (id.crystal_freq > 0)
        text += fmt::format("crystal:\n{} Mhz", crystal_mhz(id.crystal_freq));
    else
        text += "crystal:\nN/A Mhz";
    return text;
}

namespace {

// The first line of a numbered text: its box carries tips after a carriage return.
std::string first_line(std::string_view text) {
    const auto end = text.find_first_of("\r\n");
    std::string_view head = text.substr(0, end);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    return std::string(head);
}

std::string file_name(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The operator's image a working copy's file name was made from: the copy
// may carry "_rep" (a boot-loader candidate) and an "<n>_" prefix (a second
// image of one name).
std::string origin_of(const std::string& copy, const std::vector<std::string>& images) {
    std::string name = file_name(copy);
    if (name.size() > 4 && name.ends_with("_rep")) name.resize(name.size() - 4);
    const auto matching = [&](const std::string& n) {
        for (const std::string& image : images)
            if (file_name(image) == n) return image;
        return std::string();
    };
    if (std::string found = matching(name); !found.empty()) return found;
    if (const auto underscore = name.find('_');
        underscore != std::string::npos && underscore > 0 && name.find_first_not_of("0123456789") == underscore)
        if (std::string found = matching(name.substr(underscore + 1)); !found.empty()) return found;
    return name; // at least no working folder
}

bool path_end(char c) { return c == ' ' || c == '\'' || c == '"' || c == ':' || c == ',' || c == ')' || c == '\n'; }

} // namespace

std::string operator_paths(std::string text, const std::vector<std::string>& images) {
    static constexpr std::string_view kRoot = "dl_temp";
    std::size_t from = 0;
    while ((from = text.find(kRoot, from)) != std::string::npos) {
        std::size_t begin = from;
        while (begin > 0 && !path_end(text[begin - 1])) --begin;
        std::size_t end = from;
        while (end < text.size() && !path_end(text[end])) ++end;
        const std::string origin = origin_of(text.substr(begin, end - begin), images);
        text.replace(begin, end - begin, origin);
        from = begin + origin.size();
    }
    return text;
}

std::string failure_cause(const engine::FailureReport& failure, const std::vector<std::string>& images) {
    std::string cause;
    if (failure.no_answer) {
        cause = "the chip stopped answering";
    } else if (!failure.causes.empty()) {
        cause = first_line(failure.causes.back());
        while (!cause.empty() && cause.back() == '.') cause.pop_back();
    } else if (!failure.phase.empty()) {
        cause = "it failed in the " + failure.phase;
    }
    if (cause.empty()) return {};
    if (failure.address && cause.find(fmt::format("{:#x}", *failure.address)) == std::string::npos)
        cause += fmt::format(" at {:#x}", *failure.address);
    return operator_paths(std::move(cause), images);
}

std::string failure_note(const engine::FailureReport& failure, const std::vector<std::string>& images) {
    std::string head = first_line(failure.numbered);
    if (head.empty()) head = operator_paths(first_line(failure.message), images);
    const std::string cause = failure_cause(failure, images);
    return cause.empty() ? head : head + ": " + cause;
}

} // namespace quorben::workspace
