// Error kinds of the engine's steps and the one table that turns a caught
// error into a download state and a numbered message.
#pragma once

#include "engine/dl_state.h"
#include "link/errors.h"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorben::engine {

// Every error kind, once: its type's name and the phrase of its message
// ("<chip> <phrase> <operation>."). The enum, the kind table, the kind types
// below and throw_kind are all made from this one list.
#define QB_ERROR_KINDS(X)                                                                                              \
    X(ChipSyncError, "Chip sync error")                                                                                \
    X(ChipDisdownloadError, "Chip dis download mode")                                                                  \
    X(ChipReDownloadModeError, "Reset Chip in download mode error")                                                    \
    X(ChipStubError, "Chip stub error")                                                                                \
    X(ChipHspiError, "Chip hspi error")                                                                                \
    X(ChipEfuseCheckError, "Chip efuse check error")                                                                   \
    X(ChipEfuseGetError, "Chip get efuse error")                                                                       \
    X(ChipFlashIDError, "Chip flash ID error")                                                                         \
    X(ChipFlashDownloadError, "Chip flash download error")                                                             \
    X(BurnEfuseKeyError, "BurnEfuseKeyError")                                                                          \
    X(EfuseSetDisableError, "EfuseSetDisableError")                                                                    \
    X(EfuseSetEnableSecurityError, "EfuseSetEnableSecurityError")                                                      \
    X(SecurceEncryptCheckError, "Secure Encrypt check error")                                                          \
    X(StartLogCheckError, "chip start up log check error")                                                             \
    X(SectorOverlapError, "bin file overlap error")                                                                    \
    X(MD5CheckError, "MD5 check error")                                                                                \
    X(Stop, "stop progress")

enum class ErrorKind {
#define QB_KIND_ENUMERATOR(K, phrase) K,
    QB_ERROR_KINDS(QB_KIND_ENUMERATOR)
#undef QB_KIND_ENUMERATOR
};

struct ErrorKindInfo {
    ErrorKind kind;
    std::string_view name;   // the type's name
    std::string_view phrase; // message = "<chip> <phrase> <operation>."
};

inline constexpr auto kErrorKinds = std::to_array<ErrorKindInfo>({
#define QB_KIND_ROW(K, phrase) {ErrorKind::K, #K, phrase},
    QB_ERROR_KINDS(QB_KIND_ROW)
#undef QB_KIND_ROW
});

const ErrorKindInfo& error_kind_info(ErrorKind kind);

// "<chip> <phrase> <operation>." (an empty chip text leaves a leading blank).
std::string format_kind_message(ErrorKind kind, std::string_view chip, std::string_view operation);

// What a step knew when it failed, beyond its kind: the error it caught (a
// re-wrap keeps it here, so the job log can say what actually failed) and,
// for the write step, the part it was in and the flash address it was at.
struct FailureContext {
    FailureContext() = default;
    FailureContext(std::exception_ptr cause_, std::string phase_ = {},
                   std::optional<std::uint32_t> address_ = std::nullopt)
        : cause(std::move(cause_)), phase(std::move(phase_)), address(address_) {}

    std::exception_ptr cause;             // null: the step found the fault itself
    std::string phase;                    // "check", "erase", "write", "verify", "finish"; empty: the whole step
    std::optional<std::uint32_t> address; // flash address of the failing block or image
};

// Base of every kind. Derived from the link library's FatalError so that a
// catch of FatalError also catches the engine's kinds. what() is the kind's
// message exactly; the context never changes it.
class EngineError : public zantool::FatalError {
public:
    EngineError(ErrorKind kind, std::string chip, std::string operation, FailureContext context = {});
    ErrorKind kind() const { return kind_; }
    const std::string& chip() const { return chip_; }
    const std::string& operation() const { return operation_; }
    const std::exception_ptr& cause() const { return context_.cause; }
    const std::string& phase() const { return context_.phase; }
    const std::optional<std::uint32_t>& address() const { return context_.address; }

private:
    ErrorKind kind_;
    std::string chip_;
    std::string operation_;
    FailureContext context_;
};

template <ErrorKind K>
class KindError : public EngineError {
public:
    static constexpr ErrorKind kKind = K;
    KindError(std::string chip, std::string operation, FailureContext context = {})
        : EngineError(K, std::move(chip), std::move(operation), std::move(context)) {}
};

// ChipSyncError, ChipStubError, ... Stop: one type per kind.
#define QB_KIND_TYPE(K, phrase) using K = KindError<ErrorKind::K>;
QB_ERROR_KINDS(QB_KIND_TYPE)
#undef QB_KIND_TYPE

// Throws the kind's type.
[[noreturn]] void throw_kind(ErrorKind kind, const std::string& chip, const std::string& operation,
                             FailureContext context = {});

// The messages of the errors beneath `error`, outermost first: an engine
// kind's cause, a std::nested_exception's nested error, and so on down.
// `error` itself is not in the list, nor a message that repeats the one
// above it (a kind re-raised under the same operation name).
[[nodiscard]] std::vector<std::string> cause_chain(const std::exception_ptr& error);

// A failed job as the front ends and the job log tell it.
struct FailureReport {
    std::string kind;      // the kind's name; "PortError" or "" for errors that are no kind
    std::string message;   // what() of the caught error: for a kind, its fixed message format
    std::string operation; // for a kind: the operation name in its message
    std::string phase;     // the part of the operation that failed, when known
    std::optional<std::uint32_t> address;
    std::vector<std::string> causes; // cause_chain(): what actually failed, outermost first
    bool no_answer = false;          // beneath it all, the chip gave no answer in time (a link time-out)
    // The numbered message that names the failure in a summary, box or not
    // ("8-download data fail"); set by classify_failure.
    std::string numbered;

    // The lines the job log adds below the message: "  in <phase> at <address>"
    // and one "  cause: <text>" per cause. Empty when there is nothing to add.
    [[nodiscard]] std::vector<std::string> detail_lines() const;
};

[[nodiscard]] FailureReport describe_failure(const std::exception_ptr& error);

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
    // The numbered message where the job's row shows no box: a summary still
    // names the failure by it. Its number is one that no box uses.
    std::optional<std::string_view> summary;
    bool logged; // error message written to the logger first
};

extern const std::array<FailureRow, 16> kFailureTable;

// The row that takes what a job caught: the first that matches, in catch order.
[[nodiscard]] const FailureRow& failure_row(CaughtClass caught, std::optional<ErrorKind> kind);
// The numbered message of `row` for `job`: its box, else its summary text;
// empty for a stop.
[[nodiscard]] std::string_view numbered_message(const FailureRow& row, JobKind job);

// Numbered messages of the jobs the workspace refuses before they start,
// with numbers the table above leaves free. A refused port or an overlap
// takes the table's own message (the port error's row, SectorOverlapError's).
inline constexpr std::string_view kNoImageMessage = "9-no image selected";
inline constexpr std::string_view kImageListMessage = "9-image list fail";
inline constexpr std::string_view kWorkingFolderMessage = "10-working folder fail";
// A pass whose line record may not wait in the journal and did not reach the line database.
inline constexpr std::string_view kRecordNotStored = "21-line record not stored";

struct FailureOutcome {
    DlState state;
    std::optional<std::string> box; // numbered message text, when a box is due
    // The numbered message of the row for the job, also where no box is due
    // (factory mode, rows without a box: their summary texts); empty for a stop.
    std::string numbered;
    std::string message; // the error's own message
    bool log_error;      // write `message` to the logger at error level
    const FailureRow* row;
    FailureReport report; // message, phase, address and causes, for the log and the front ends
};

// The one mapping from a caught error to its state and message. `factory`
// suppresses the download job's boxes (the erase job shows them always).
// What lies beneath a kind decides first: a port error anywhere in the cause
// chain (the port vanished mid-step) takes the port error's row, and the link's
// StoppedError the Stop row, whichever step wrapped them.
[[nodiscard]] FailureOutcome classify_failure(std::exception_ptr error, JobKind job, bool factory);

// A stop cut a wait for the chip short: the link's StoppedError is `error` or
// lies beneath it. Such a job ends as a stop between two steps does.
[[nodiscard]] bool cut_short_by_stop(const std::exception_ptr& error);

// Number in front of a box text ("8-download data fail" -> 8), for --json.
std::optional<int> message_number(std::string_view box_text);

} // namespace quorben::engine
