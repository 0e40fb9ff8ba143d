// Failures of the secure-image library: bad key files, unreadable images,
// refused parameters, OpenSSL errors (with OpenSSL's own reason).
#pragma once

#include "link/errors.h"

#include <string>

namespace zansecure {

class SecureError : public zantool::FatalError {
public:
    explicit SecureError(const std::string& what) : zantool::FatalError(what) {}
};

} // namespace zansecure
