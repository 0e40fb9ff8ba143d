// The copy step of a start, without a window: clear the port's working folder
// and make the working copies of a checked list. workspace/job_request.h runs
// it after its checks; the front ends call that, not this.
#pragma once

#include "workspace/download_list.h"
#include "workspace/flash_settings.h"

#include <filesystem>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace quorben::workspace {

struct StartPlan {
    DownloadList download_list;              // entries of the working copies, in offset order
    std::vector<std::string> image_problems; // "image 'x.bin': no such file", one per image that failed
    std::string folder_problem;              // why the working folder took no copy (the system's reason)
    bool ok() const { return image_problems.empty() && folder_problem.empty(); }
};

// `checked` is a list that has just checked out (by offset); `run_folder` is
// this process's RunFolder; the copies go to the folders of `page` and
// `panel_num` (working_copy.h). A working folder that cannot be deleted is
// logged ("del temp img error") and the start goes on. An image that is gone
// or cannot be read, or a folder that takes no copy, refuses the whole start
// (the list comes back empty): a job never runs without one of the
// operator's images.
StartPlan prepare_copies(const DownloadList& checked, const std::filesystem::path& run_folder, const std::string& page,
                         int panel_num, const std::string& chip, const FlashSettings& settings,
                         spdlog::logger* log = nullptr);

} // namespace quorben::workspace
