// What one job of a port holds: made fresh when the job starts and dropped
// with the next, so nothing of a chip carries over to the next chip. The
// engine keeps across jobs only what outlives them (identity of the port,
// settings, the atomics the front ends read, the log).
#pragma once

#include "engine/deflate_prefetch.h"
#include "engine/download_list.h"
#include "engine/provision_plan.h"
#include "engine/provision_report.h"
#include "engine/write_step.h"
#include "link/efuse/efuse_commands.h"
#include "link/loader.h"
#include "link/serial/transport.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorben::engine {

// The secured download's own part of a job (second-generation chips).
struct SecureRun {
    // Burns go through this command object on the job's link.
    std::unique_ptr<zanefuse::EfuseCommands> efuse_commands;
    bool flash_enc_key_valid = false;       // the chip held its flash key before the job
    bool flash_encryption_1st_boot = false; // the images go host-encrypted, the chip encrypts nothing
    std::optional<std::filesystem::path> flash_key_path;
    std::optional<std::filesystem::path> boot_key_path;
    std::optional<std::filesystem::path> boot_pem_path;
    // The plan of the download, kept until it ends: its in-memory keys and
    // images verify the write, its keys are wiped when it is dropped.
    std::optional<ProvisionPlan> plan;
    // The last write of this download was read back and matched.
    bool write_verified = false;
};

struct JobState {
    // The link of the job; kept after the job until the next one starts, so
    // that a stopped job still closes its port with its banner.
    std::unique_ptr<zantool::Loader> loader;
    DownloadList list;
    bool not_chg_bin = true; // images go out as they are (no flash size patch)
    std::chrono::steady_clock::time_point start_time{};
    WriteSpot write_spot;
    // Why the port could not be opened, the last time it was tried.
    std::string last_open_error;
    zantool::serial::PortErrorKind last_open_kind = zantool::serial::PortErrorKind::Io;
    std::string connect_refusal; // the last wrong-chip reason of the connection loop
    // The job's images being compressed ahead of its write.
    std::unique_ptr<DeflatePrefetch> prefetch;
    SecureRun secure;
    // What the download provisioned so far; each change is published at once
    // (Downloader::last_provision).
    std::optional<ProvisionReport> provision;
};

} // namespace quorben::engine
