// The finisher of the write step: the stub's closing write, the job log's
// last line of the write, and the reset the settings ask for.
#pragma once

#include "engine/write_step.h"

namespace quorben::engine {

void finish_write(WriteStep& step);

} // namespace quorben::engine
