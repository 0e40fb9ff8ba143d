/*
 * Builds a line record from a finished job, hands it to the recorder and lets the record's fate
 * decide whether a pass may stand. record_job first asks line_record_of for the record, and stops
 * there if the job yields none. Otherwise it writes the fate into the outcome and may turn the
 * outcome into a failure. The record is built before that change, so it carries the state the job
 * itself ended with.
 */
#include "workspace/job_recording.h"

#include "config/file_io.h"
#include "engine/err_define.h"
#include "link/checksums.h"
#include "workspace/crc_sum.h"

#include <fmt/format.h>

namespace quorben::workspace {

// With encryption on, secure boot version 2 and one burnt fuse of value 1, the text starts "flash
// encryption on, secure boot v2; fuse NAME=0x1", where NAME is the fuse's field.
std::string provision_text(const engine::ProvisionReport& p) {
    std::string out = fmt::format("flash encryption {}, secure boot {}", p.flash_encryption ? "on" : "off",
                                  p.secure_boot ? fmt::format("v{}", p.secure_boot_version) : "off");
    for (const auto& [field, value] : p.fuses_burnt) out += fmt::format("; fuse {}={:#x}", field, value);
    for (const engine::ProvisionedKey& k : p.keys)
        out += fmt::format("; key {} {} sha256 {}", k.block, k.purpose, k.sha256_hex);
    out += p.write_verified ? "; verified" : "; not verified";
    return out;
}

std::optional<records::LineRecord> line_record_of(const std::string& chip, const PortJob& job,
                                                  const PortOutcome& outcome, const records::JobRecorder& recorder) {
    if (job.kind != JobKind::Download || outcome.refused) return std::nullopt;
    const bool passed = outcome.passed();
    // A state that is neither a pass nor classed as Fail leaves no record.
    if (!passed && engine::state_outcome(outcome.state) != engine::StateOutcome::Fail) return std::nullopt;
    records::LineRecord r;
    r.id = records::new_record_id();
    r.mac = outcome.identity.ZAN_MAC; // emptied at the job's start: only this chip's
    r.chip = chip;
    r.station = recorder.station();
    r.port = outcome.port;
    r.port_number = outcome.num;
    r.tool_version = recorder.tool_version();
    r.time = records::utc_now_text();
    for (const engine::DownloadEntry& e : job.list) {
        records::RecordImage img{std::filesystem::path(e.path).filename().string(), e.offset, ""};
        const auto content = config::read_file<std::vector<std::uint8_t>>(e.path, config::kMaxImageFileBytes);
        // An image that cannot be read, or is over the size limit, is still listed with its name
        // and offset but with an empty MD5.
        if (content.ok()) img.md5 = zantool::md5_hex(content.content);
        r.images.push_back(std::move(img));
    }
    r.crc32 = crc_of_images(job.list).value;
    r.state = std::string(engine::state_name(outcome.state));
    r.passed = passed;
    if (!passed) r.message = outcome.message.value_or("");
    if (outcome.provision) r.provision = provision_text(*outcome.provision);
    return r;
}

bool record_job(records::JobRecorder& recorder, const std::string& chip, const PortJob& job, PortOutcome& outcome) {
    const auto record = line_record_of(chip, job, outcome, recorder);
    if (!record) return false;
    outcome.line_record = recorder.record(*record);
    // A journaled record holds back a pass only if the recorder's pass_while_journaled() is false;
    // a lost one does so regardless of that setting.
    const bool held = *outcome.line_record == records::RecordFate::Lost ||
                      (*outcome.line_record == records::RecordFate::Journaled && !recorder.pass_while_journaled());
    // A job that had already failed keeps its own state and message, even if its record was lost.
    if (!outcome.passed() || !held) return false;
    outcome.state = engine::ZAN_DL_FAIL;
    outcome.message = std::string(engine::kRecordNotStored);
    return true;
}

} // namespace quorben::workspace
