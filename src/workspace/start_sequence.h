// The start sequence of one port, without a window: check the image list,
// clear the port's working folder, make the working copies. The front end
// then stops/resets the engine and starts the worker with the result.
#pragma once

#include "workspace/download_list.h"
#include "workspace/flash_settings.h"
#include "workspace/image_list.h"

#include <filesystem>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace quorben::workspace {

enum class StartRefusal {
    None,
    ImageListInvalid, // a selected row failed its check: the port is stopped, nothing starts
    CopyFailed,       // a working copy could not be made: nothing starts
};

struct StartPlan {
    StartRefusal refusal = StartRefusal::None;
    CheckResult check;                 // field status per row, for the front end to show
    DownloadList download_list;        // entries of the working copies, in offset order
    std::vector<std::string> problems; // readable lines when refused
    bool ok() const { return refusal == StartRefusal::None; }
};

// panel_num 1 to 20; `run_folder` is this process's RunFolder; `settings` as loaded (normalized). A checked image that
// has vanished since the check is left out without a message; a working folder
// that cannot be deleted is logged ("del temp img error") and the start goes on.
StartPlan prepare_start(const std::vector<ImageRow>& rows, const std::filesystem::path& run_folder, int panel_num,
                        const std::string& chip, const FlashSettings& settings, spdlog::logger* log = nullptr);

// The part after the check, for a front end whose image list has checked
// itself: `checked` is that list, by offset.
StartPlan prepare_copies(const DownloadList& checked, const std::filesystem::path& run_folder, int panel_num,
                         const std::string& chip, const FlashSettings& settings, spdlog::logger* log = nullptr);

} // namespace quorben::workspace
