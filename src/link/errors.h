// Errors of the link library. FatalError is the base of every error the
// engine classifies into its own kinds.
#pragma once

#include "link/protocol.h"

#include <stdexcept>
#include <string>

namespace zantool {

class FatalError : public std::runtime_error {
public:
    explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

// The ROM lacks the command (a baud change on the first-generation ROM, ...).
class NotImplementedInROMError : public FatalError {
public:
    explicit NotImplementedInROMError(const std::string& what) : FatalError(what) {}
};

// No complete answer within the operation's time-out.
class TimeoutError : public FatalError {
public:
    explicit TimeoutError(const std::string& what) : FatalError(what) {}
};

// The chip answered the command with a failure status.
class CommandFailedError : public FatalError {
public:
    CommandFailedError(protocol::Command op, protocol::Status status, const std::string& what)
        : FatalError(what), op_(op), status_(status) {}
    protocol::Command op() const { return op_; }
    protocol::Status status() const { return status_; }

private:
    protocol::Command op_;
    protocol::Status status_;
};

// The caller's stop flag was set while a read waited for the chip.
class StoppedError : public FatalError {
public:
    explicit StoppedError(const std::string& what) : FatalError(what) {}
};

// The chip printed that its download boot modes are disabled (eFuses): no
// retry can connect it.
class DownloadModesDisabledError : public FatalError {
public:
    explicit DownloadModesDisabledError(const std::string& what) : FatalError(what) {}
};

// connect_and_start_stub (link/connect.h): no boot loader answered, or the
// chip says its download modes are off.
class NoChipError : public FatalError {
public:
    explicit NoChipError(const std::string& what) : FatalError(what) {}
};

// connect_and_start_stub: a chip of another model than the expected one answered.
class WrongChipError : public FatalError {
public:
    explicit WrongChipError(const std::string& what) : FatalError(what) {}
};

} // namespace zantool
