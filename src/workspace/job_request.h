// One way into a job, for the window and the command line alike: a request
// (page, port, images, settings) becomes a job for the port runner, or a
// refusal that says why in the operator's words and names the operator's
// files. Nothing here opens a port; a refused request changes no chip.
#pragma once

#include "workspace/flash_settings.h"
#include "workspace/image_list.h"
#include "workspace/port_choice.h"
#include "workspace/port_runner.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace quorben::workspace {

// "SPIDownload", "HSPIDownload", "FactoryMultiDownload": the page as its tab
// names it; another name stands for itself.
std::string page_caption(std::string_view page);

struct JobRequest {
    std::string chip;       // dash-less model name
    std::string page;       // "spi", "hspi" or "multi": whose working folder, whose ports
    int num = 1;            // port number on the page, 1 to 20
    std::string port;       // device, pseudo-terminal or rfc2217://host:port
    std::uint32_t baud = 0; // 0: no rate chosen
    JobKind kind = JobKind::Download;
    std::vector<ImageRow> rows;
    // Where the rows come from, for messages: "the image list of SPIDownload".
    std::string list_name;
    FlashSettings settings;
    bool auto_mode = false;
    // The port must name an existing device (the window, whose box may name
    // anything). The command line leaves this to the job, whose port error
    // says "1-serial port fail".
    bool port_must_exist = true;
    // Make the working copies on the job's worker (PortJob::prepare), not in
    // make_port_job: the window, whose thread must never wait on files. The
    // command line makes them up front, so that a bad copy refuses the run
    // before any port is touched.
    bool copy_on_worker = false;
};

enum class RefusalReason {
    NoImage,       // a download with nothing to write
    ImageList,     // a ticked row fails its check
    Overlap,       // two images share a flash sector
    Port,          // no usable port or rate
    PortTaken,     // another port of this process drives that port
    WorkingFolder, // the working copies cannot be made
};

struct JobRefusal {
    RefusalReason reason = RefusalReason::NoImage;
    std::string message;              // numbered: "9-no image selected"
    std::vector<std::string> details; // naming rows, files and ports, one problem each
    // The message and its details on one line, for a note line or a log.
    std::string text() const;
};

struct JobDecision {
    CheckResult check; // per-row field statuses, for the window's image list
    std::optional<PortJob> job;
    std::optional<JobRefusal> refusal;
    bool ok() const { return job.has_value(); }
};

// The refusal for a run folder that cannot be made (RunFolder::create threw `reason`).
JobRefusal working_folder_refusal(const std::string& reason);

// The image rows as a download list (download jobs: at least one image, no
// two in one flash sector), or the refusal. Field statuses in `check`.
JobDecision check_job_images(const JobRequest& request);

// A ticked row whose image shares a flash sector with another ticked row's:
// the image list's colours before START, by the same check START makes.
struct RowOverlap {
    std::size_t row;
    std::size_t other; // the row it shares the sector with
    std::string text;  // both files and the sector, as the refusal names them
};
// Nothing while the list does not check out (its fields show why).
std::vector<RowOverlap> overlapping_rows(const std::vector<ImageRow>& rows);

// The whole start: check_job_images, the port, the claim on it (when
// `claims` is given; released again on a refusal), then the working copies in
// the page's own folder for this port below `run_folder`, emptied first (or,
// with `copy_on_worker`, the job's preparation that makes them). A
// running job of the same page and port must have ended: its copies are
// replaced here.
JobDecision make_port_job(const JobRequest& request, const std::filesystem::path& run_folder,
                          PortClaims* claims = nullptr, spdlog::logger* log = nullptr);

} // namespace quorben::workspace
