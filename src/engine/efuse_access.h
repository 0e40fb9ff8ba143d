// The job's access to a second-generation chip's eFuses: the command object
// opened on the ROM link and the view it read. The command object refers to
// the loader it was opened on, so once the job hands the port to another
// loader (the stub starts) only the view is kept; burns then go through a
// command object opened on the loader in use.
#pragma once

#include "link/efuse/efuse_commands.h"

#include <memory>
#include <optional>

namespace quorben::engine {

class EfuseAccess {
public:
    explicit EfuseAccess(std::unique_ptr<zanefuse::EfuseCommands> commands) : commands_(std::move(commands)) {}

    const zanefuse::EfuseView& view() const { return commands_ ? commands_->efuses() : *view_; }
    // Only while the loader it was opened on is the one in use.
    zanefuse::EfuseCommands* commands() { return commands_.get(); }
    // Keeps what was read and drops the command object.
    void release_commands() {
        if (!commands_) return;
        view_.emplace(commands_->efuses());
        commands_.reset();
    }

private:
    std::unique_ptr<zanefuse::EfuseCommands> commands_;
    std::optional<zanefuse::EfuseView> view_;
};

} // namespace quorben::engine
