// A finished download job's line record: made from the job and its outcome
// on the job's worker, handed to the line recorder before the outcome is
// published, so a chip reported passed has its record on the disk at least.
#pragma once

#include "records/line_recorder.h"
#include "workspace/port_runner.h"

namespace quorben::workspace {

// The record of a job whose final state counts as a pass or a failure; nullopt
// for an erase, a stopped job or one that did not run.
std::optional<records::LineRecord> line_record_of(const std::string& chip, const PortJob& job,
                                                  const PortOutcome& outcome, const records::JobRecorder& recorder);

// Records the job and notes the fate in outcome.line_record. A pass whose
// record is not in the line database fails with kRecordNotStored when the
// recorder does not let it pass from the journal, and always when the record
// could not be kept at all; true then.
bool record_job(records::JobRecorder& recorder, const std::string& chip, const PortJob& job, PortOutcome& outcome);

// What a secured download burnt, in words, without a key: fuses, keys by
// block, purpose and SHA-256.
std::string provision_text(const engine::ProvisionReport& report);

} // namespace quorben::workspace
