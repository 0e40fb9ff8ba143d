#include "workspace/job_request.h"

#include "engine/err_define.h"
#include "engine/value_dict.h"
#include "workspace/start_sequence.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>
#include <variant>

namespace quorben::workspace {

namespace fs = std::filesystem;

namespace {

// Numbers of the refusals, all from the failure table's home: a port that
// cannot be used and images in one sector take the engine's own messages, so
// the operator meets one number for one fault.
constexpr std::string_view kNoImage = engine::kNoImageMessage;
constexpr std::string_view kImageList = engine::kImageListMessage;
constexpr std::string_view kWorkingFolder = engine::kWorkingFolderMessage;
std::string_view overlap_message() {
    const auto& row = engine::failure_row(engine::CaughtClass::Kind, engine::ErrorKind::SectorOverlapError);
    return engine::numbered_message(row, engine::JobKind::Download);
}
std::string_view port_message() {
    const auto& row = engine::failure_row(engine::CaughtClass::PortError, std::nullopt);
    return engine::numbered_message(row, engine::JobKind::Download);
}

// Flash is erased and written in sectors of this size on every model; the
// engine refuses two images in one sector (engine/write_checks.h).
constexpr std::uint32_t kSectorSize = 4096;

JobDecision refused(JobDecision d, RefusalReason reason, std::string_view message, std::vector<std::string> details) {
    d.job.reset();
    d.refusal = JobRefusal{reason, std::string(message), std::move(details)};
    return d;
}

// A page name becomes a folder name below the run folder.
bool plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

struct OverlapPair {
    std::size_t first; // index in the list: the lower image
    std::string line;  // both files, where the lower one ends and the sector they share
};

// Pairs of neighbours (the list is sorted by offset) that share a sector.
std::vector<OverlapPair> overlap_pairs(const DownloadList& list) {
    std::vector<OverlapPair> pairs;
    std::error_code ec;
    for (std::size_t i = 1; i < list.size(); ++i) {
        const DownloadEntry& a = list[i - 1];
        const DownloadEntry& b = list[i];
        const std::uintmax_t a_size = fs::file_size(a.path, ec);
        if (ec) continue; // probed just before; the copy step names it if it went
        const engine::SectorRange ra = engine::sector_range(a.offset, a_size, kSectorSize);
        const engine::SectorRange rb = engine::sector_range(b.offset, 1, kSectorSize);
        if (rb.first > ra.last) continue;
        pairs.push_back({i - 1, fmt::format("'{}' (at {:#x}, {} bytes, to {:#x}) and '{}' (at {:#x}) share the "
                                            "flash sector at {:#x}",
                                            a.path, a.offset, a_size, a.offset + a_size, b.path, b.offset, rb.first)});
    }
    return pairs;
}

std::vector<std::string> overlaps(const DownloadList& list) {
    std::vector<std::string> lines;
    for (OverlapPair& p : overlap_pairs(list)) lines.push_back(std::move(p.line));
    return lines;
}

std::string working_folder_text() {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    return ec ? std::string("the working folder") : "the working folder '" + here.string() + "'";
}

// The working copies of a checked list in the page's own folder for this
// port, or the refusal that names what failed.
std::variant<DownloadList, JobRefusal> make_copies(const JobRequest& request, const DownloadList& checked,
                                                   const fs::path& run_folder, spdlog::logger* log) {
    StartPlan plan =
        prepare_copies(checked, run_folder, request.page, request.num, request.chip, request.settings, log);
    if (plan.ok()) return std::move(plan.download_list);
    if (!plan.image_problems.empty())
        return JobRefusal{RefusalReason::ImageList, std::string(kImageList), std::move(plan.image_problems)};
    return JobRefusal{RefusalReason::WorkingFolder,
                      std::string(kWorkingFolder),
                      {"no working copy below " + working_folder_text() + ": " + plan.folder_problem}};
}

} // namespace

std::string page_caption(std::string_view page) {
    if (page == "spi") return "SPIDownload";
    if (page == "hspi") return "HSPIDownload";
    if (page == "multi") return "FactoryMultiDownload";
    return std::string(page);
}

JobRefusal working_folder_refusal(const std::string& reason) {
    return {RefusalReason::WorkingFolder,
            std::string(kWorkingFolder),
            {"no working copy below " + working_folder_text() + ": " + reason}};
}

std::string JobRefusal::text() const {
    std::string out = message;
    for (std::size_t i = 0; i < details.size(); ++i) out += (i == 0 ? ": " : "; ") + details[i];
    return out;
}

std::vector<RowOverlap> overlapping_rows(const std::vector<ImageRow>& rows) {
    const CheckResult check = check_all(rows);
    if (!check.ok) return {};
    // The list's entry back to its row: the ticked row of that file at that offset.
    const auto row_of = [&](const DownloadEntry& e) -> std::optional<std::size_t> {
        for (std::size_t r = 0; r < rows.size() && r < check.rows.size(); ++r)
            if (rows[r].selected && rows[r].path == e.path && check.rows[r].offset == e.offset) return r;
        return std::nullopt;
    };
    std::vector<RowOverlap> out;
    for (const OverlapPair& p : overlap_pairs(check.list)) {
        const auto a = row_of(check.list[p.first]);
        const auto b = row_of(check.list[p.first + 1]);
        if (!a || !b) continue;
        out.push_back({*a, *b, p.line});
        out.push_back({*b, *a, p.line});
    }
    return out;
}

JobDecision check_job_images(const JobRequest& request) {
    JobDecision d;
    d.check = check_all(request.rows);
    if (!d.check.ok)
        return refused(std::move(d), RefusalReason::ImageList, kImageList, describe_failures(request.rows, d.check));
    if (request.kind != JobKind::Download) return d;
    // A download of nothing would end in FINISH and count as a PASS for a chip
    // that holds none of the operator's images.
    if (d.check.list.empty())
        return refused(std::move(d), RefusalReason::NoImage, kNoImage,
                       {"no row of " + request.list_name + " is ticked: there is nothing to write"});
    if (std::vector<std::string> lines = overlaps(d.check.list); !lines.empty())
        return refused(std::move(d), RefusalReason::Overlap, overlap_message(), std::move(lines));
    return d;
}

JobDecision make_port_job(const JobRequest& request, const fs::path& run_folder, PortClaims* claims,
                          spdlog::logger* log) {
    JobDecision d = check_job_images(request);
    if (d.refusal) {
        if (log) log->info("path and address set error");
        return d;
    }
    const std::string page = page_caption(request.page);
    if (!plain_name(request.page) || request.num < 1)
        return refused(std::move(d), RefusalReason::WorkingFolder, kWorkingFolder,
                       {fmt::format("no working folder for port {} of page '{}'", request.num, request.page)});

    if (request.port_must_exist) {
        if (const PortProblem p = check_port(request.port); p != PortProblem::None)
            return refused(std::move(d), RefusalReason::Port, port_message(), {describe(p, request.port)});
    } else if (request.port.empty()) {
        return refused(std::move(d), RefusalReason::Port, port_message(), {describe(PortProblem::Empty, request.port)});
    }
    if (request.baud == 0) return refused(std::move(d), RefusalReason::Port, port_message(), {"no baud rate chosen"});

    const PortSeat seat{request.page, request.num};
    if (claims != nullptr) {
        if (const auto holder = claims->claim(seat, request.port)) {
            std::string who = fmt::format("DownloadPanel {}", holder->num);
            if (holder->page != request.page) who += " of " + page_caption(holder->page);
            return refused(std::move(d), RefusalReason::PortTaken, port_message(),
                           {fmt::format("{} is used by {}", request.port, who)});
        }
    }

    PortJob job;
    if (request.kind == JobKind::Download) {
        if (request.copy_on_worker) {
            // The window: the copies are made by the job's worker, so that no
            // start holds up the window; a refusal comes back with the job's end.
            job.prepare = [request, list = d.check.list, run_folder, log](PortJob& j) -> std::optional<std::string> {
                auto copies = make_copies(request, list, run_folder, log);
                if (auto* refusal = std::get_if<JobRefusal>(&copies)) return refusal->text();
                j.list = std::move(std::get<DownloadList>(copies));
                return std::nullopt;
            };
        } else {
            auto copies = make_copies(request, d.check.list, run_folder, log);
            if (auto* refusal = std::get_if<JobRefusal>(&copies)) {
                if (claims != nullptr) claims->release(seat);
                d.job.reset();
                d.refusal = std::move(*refusal);
                return d;
            }
            job.list = std::move(std::get<DownloadList>(copies));
        }
    }

    job.num = request.num;
    job.port = request.port;
    job.baud = request.baud;
    job.kind = request.kind;
    job.auto_mode = request.auto_mode;
    job.not_chg_bin = !request.settings.patch_enabled();
    d.job = std::move(job);
    return d;
}

} // namespace quorben::workspace
