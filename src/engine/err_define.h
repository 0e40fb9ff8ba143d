// Error kinds of the engine's steps and the one table that turns a caught
// error into a download state and a numbered message.
#pragma once

#include "engine/dl_state.h"
#include "link/errors.h"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace quorben::engine {

enum class ErrorKind {
    ChipSyncError,
    ChipDisdownloadError,
    ChipReDownloadModeError,
    ChipStubError,
    ChipHspiError,
    ChipEfuseCheckError,
    ChipEfuseGetError,
    ChipFlashIDError,
    ChipFlashDownloadError,
    BurnEfuseKeyError,
    EfuseSetDisableError,
    EfuseSetEnableSecurityError,
    SecurceEncryptCheckError,
    StartLogCheckError,
    SectorOverlapError,
    MD5CheckError,
    Stop,
};

struct ErrorKindInfo {
    ErrorKind kind;
    std::string_view name;   // the type's name
    std::string_view phrase; // message = "<chip> <phrase> <operation>."
};

inline constexpr std::array<ErrorKindInfo, 17> kErrorKinds{{
    {ErrorKind::ChipSyncError, "ChipSyncError", "Chip sync error"},
    {ErrorKind::ChipDisdownloadError, "ChipDisdownloadError", "Chip dis download mode"},
    {ErrorKind::ChipReDownloadModeError, "ChipReDownloadModeError", "Reset Chip in download mode error"},
    {ErrorKind::ChipStubError, "ChipStubError", "Chip stub error"},
    {ErrorKind::ChipHspiError, "ChipHspiError", "Chip hspi error"},
    {ErrorKind::ChipEfuseCheckError, "ChipEfuseCheckError", "Chip efuse check error"},
    {ErrorKind::ChipEfuseGetError, "ChipEfuseGetError", "Chip get efuse error"},
    {ErrorKind::ChipFlashIDError, "ChipFlashIDError", "Chip flash ID error"},
    {ErrorKind::ChipFlashDownloadError, "ChipFlashDownloadError", "Chip flash download error"},
    {ErrorKind::BurnEfuseKeyError, "BurnEfuseKeyError", "BurnEfuseKeyError"},
    {ErrorKind::EfuseSetDisableError, "EfuseSetDisableError", "EfuseSetDisableError"},
    {ErrorKind::EfuseSetEnableSecurityError, "EfuseSetEnableSecurityError", "EfuseSetEnableSecurityError"},
    {ErrorKind::SecurceEncryptCheckError, "SecurceEncryptCheckError", "Secure Encrypt check error"},
    {ErrorKind::StartLogCheckError, "StartLogCheckError", "chip start up log check error"},
    {ErrorKind::SectorOverlapError, "SectorOverlapError", "bin file overlap error"},
    {ErrorKind::MD5CheckError, "MD5CheckError", "MD5 check error"},
    {ErrorKind::Stop, "Stop", "stop progress"},
}};

const ErrorKindInfo& error_kind_info(ErrorKind kind);

// "<chip> <phrase> <operation>." (an empty chip text leaves a leading blank).
std::string format_kind_message(ErrorKind kind, std::string_view chip, std::string_view operation);

// Base of every kind. Derived from the link library's FatalError so that a
// catch of FatalError also catches the engine's kinds.
class EngineError : public zantool::FatalError {
public:
    EngineError(ErrorKind kind, std::string chip, std::string operation);
    ErrorKind kind() const { return kind_; }
    const std::string& chip() const { return chip_; }
    const std::string& operation() const { return operation_; }

private:
    ErrorKind kind_;
    std::string chip_;
    std::string operation_;
};

template <ErrorKind K>
class KindError : public EngineError {
public:
    static constexpr ErrorKind kKind = K;
    KindError(std::string chip, std::string operation) : EngineError(K, std::move(chip), std::move(operation)) {}
};

using ChipSyncError = KindError<ErrorKind::ChipSyncError>;
using ChipDisdownloadError = KindError<ErrorKind::ChipDisdownloadError>;
using ChipReDownloadModeError = KindError<ErrorKind::ChipReDownloadModeError>;
using ChipStubError = KindError<ErrorKind::ChipStubError>;
using ChipHspiError = KindError<ErrorKind::ChipHspiError>;
using ChipEfuseCheckError = KindError<ErrorKind::ChipEfuseCheckError>;
using ChipEfuseGetError = KindError<ErrorKind::ChipEfuseGetError>;
using ChipFlashIDError = KindError<ErrorKind::ChipFlashIDError>;
using ChipFlashDownloadError = KindError<ErrorKind::ChipFlashDownloadError>;
using BurnEfuseKeyError = KindError<ErrorKind::BurnEfuseKeyError>;
using EfuseSetDisableError = KindError<ErrorKind::EfuseSetDisableError>;
using EfuseSetEnableSecurityError = KindError<ErrorKind::EfuseSetEnableSecurityError>;
using SecurceEncryptCheckError = KindError<ErrorKind::SecurceEncryptCheckError>;
using StartLogCheckError = KindError<ErrorKind::StartLogCheckError>;
using SectorOverlapError = KindError<ErrorKind::SectorOverlapError>;
using MD5CheckError = KindError<ErrorKind::MD5CheckError>;
using Stop = KindError<ErrorKind::Stop>;

// Throws the kind's type.
[[noreturn]] void throw_kind(ErrorKind kind, const std::string& chip, const std::string& operation);

// ---- the table: caught error -> state and numbered message ---------------

enum class JobKind { Download, Erase };

// What a job caught, as the table rows tell it apart.
enum class CaughtClass {
    PortError, // the serial interface's port error (port cannot be opened, vanished)
    Kind,      // one of the ErrorKind values
    Other,     // anything else: link-library, eFuse, file errors
};

struct FailureRow {
    CaughtClass caught;
    std::optional<ErrorKind> kind; // for CaughtClass::Kind
    DlState state;
    std::optional<std::string_view> download_box; // development work mode only
    std::optional<std::string_view> erase_box;    // both work modes
    bool logged;                                  // error message written to the logger first
};

extern const std::array<FailureRow, 16> kFailureTable;

struct FailureOutcome {
    DlState state;
    std::optional<std::string> box; // numbered message text, when a box is due
    std::string message;            // the error's own message
    bool log_error;                 // write `message` to the logger at error level
    const FailureRow* row;
};

// The one mapping from a caught error to its state and message. `factory`
// suppresses the download job's boxes (the erase job shows them always).
FailureOutcome classify_failure(std::exception_ptr error, JobKind job, bool factory);

// Number in front of a box text ("8-download data fail" -> 8), for --json.
std::optional<int> message_number(std::string_view box_text);

} // namespace quorben::engine
