/*
 * Closes the write, sending finish commands only when the stub runs and choosing the compressed or
 * plain one to match the write, then resets the chip only for "hard_reset".
 */
#include "engine/write_finisher.h"

namespace quorben::engine {

void finish_write(WriteStep& step) {
    zantool::Loader& loader = step.loader;
    step.at("finish", std::nullopt);
    if (loader.IS_STUB()) {
        loader.flash_begin(0, 0);
        if (step.param.compress)
            loader.flash_defl_finish(false);
        else
            loader.flash_finish(false);
        step.log("stub: flash finish sent\n");
    }
    step.log("\nLeaving...\r\n");
    if (step.param.after == "hard_reset") loader.hard_reset();
}

} // namespace quorben::engine
