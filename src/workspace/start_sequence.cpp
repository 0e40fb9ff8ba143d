#include "workspace/start_sequence.h"

#include "workspace/working_copy.h"

#include <filesystem>
#include <spdlog/spdlog.h>
#include <system_error>

namespace quorben::workspace {

namespace fs = std::filesystem;

StartPlan prepare_start(const std::vector<ImageRow>& rows, const fs::path& run_folder, int panel_num,
                        const std::string& chip, const FlashSettings& settings, spdlog::logger* log) {
    StartPlan plan;
    plan.check = check_all(rows);
    if (!plan.check.ok) {
        if (log) log->info("path and address set error");
        plan.refusal = StartRefusal::ImageListInvalid;
        plan.problems = describe_failures(rows, plan.check);
        return plan;
    }

    StartPlan copies = prepare_copies(plan.check.list, run_folder, panel_num, chip, settings, log);
    copies.check = std::move(plan.check);
    return copies;
}

StartPlan prepare_copies(const DownloadList& checked, const std::filesystem::path& run_folder, int panel_num,
                         const std::string& chip, const FlashSettings& settings, spdlog::logger* log) {
    StartPlan plan;
    WorkingCopies copies(run_folder, panel_num, chip, settings, log);
    std::error_code ec;
    fs::remove_all(copies.folders().copies, ec);
    if (ec && log) log->error("del temp img error");

    for (const DownloadEntry& e : checked) {
        if (!fs::is_regular_file(e.path, ec)) continue;
        try {
            plan.download_list.push_back(copies.flash_config(e.path, e.offset));
        } catch (const std::exception& ex) {
            plan.refusal = StartRefusal::CopyFailed;
            plan.problems.push_back("working copy of '" + e.path + "' failed: " + ex.what());
            plan.download_list.clear();
            return plan;
        }
    }
    return plan;
}

} // namespace quorben::workspace
