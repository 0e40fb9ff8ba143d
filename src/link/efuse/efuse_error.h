// Errors of the eFuse library: every one names the field or block and what
// was asked, so that an operator can tell a refused burn from a dead link.
#pragma once

#include "link/errors.h"

#include <string>

namespace zanefuse {

class EfuseError : public zantool::FatalError {
public:
    explicit EfuseError(const std::string& what) : zantool::FatalError(what) {}
};

} // namespace zanefuse
