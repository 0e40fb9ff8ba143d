/*
 * Empties the port's folder of copies, then turns each checked entry into a working copy, and
 * returns either the new download list or the reasons for refusing. Unreadable images are gathered
 * over the whole list, while a copy that fails ends the loop at once. Copies made before a problem
 * stay on disk but are dropped from the returned list.
 */
#include "workspace/start_sequence.h"

#include "workspace/image_list.h"
#include "workspace/working_copy.h"

#include <filesystem>
#include <spdlog/spdlog.h>
#include <system_error>

namespace quorben::workspace {

namespace fs = std::filesystem;

StartPlan prepare_copies(const DownloadList& checked, const fs::path& run_folder, const std::string& page,
                         int panel_num, const std::string& chip, const FlashSettings& settings, spdlog::logger* log) {
    StartPlan plan;
    WorkingCopies copies(run_folder, page, panel_num, chip, settings, log);
    std::error_code ec;
    // With an error code the call does not throw, and a folder that does not exist yet counts as
    // no error.
    fs::remove_all(copies.folders().copies, ec);
    if (ec && log) log->error("del temp img error");

    for (const DownloadEntry& e : checked) {
        if (const PathProblem p = probe_image_file(e.path); p != PathProblem::None) {
            plan.image_problems.push_back("image '" + e.path + "': " + std::string(describe(p)));
            continue;
        }
        try {
            plan.download_list.push_back(copies.flash_config(e.path, e.offset));
        } catch (const std::system_error& ex) {
            // The operator's file, if it went bad meanwhile; otherwise the folder of the copies.
            if (const PathProblem p = probe_image_file(e.path); p != PathProblem::None)
                plan.image_problems.push_back("image '" + e.path + "': " + std::string(describe(p)));
            else
                plan.folder_problem = "'" + e.path + "' could not be copied: " + ex.code().message();
            if (log) log->error("working copy of '{}' failed: {}", e.path, ex.what());
            break;
        } catch (const std::exception& ex) {
            plan.folder_problem = "'" + e.path + "' could not be copied";
            if (log) log->error("working copy of '{}' failed: {}", e.path, ex.what());
            break;
        }
    }
    // With three images and one of them gone, the caller gets an empty list, not two entries.
    if (!plan.ok()) plan.download_list.clear();
    return plan;
}

} // namespace quorben::workspace
