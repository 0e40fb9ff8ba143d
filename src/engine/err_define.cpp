/*
 * Gives the engine's failures their message texts and maps a caught error to a download state and
 * a numbered text. A step raises a kind through throw_kind and can pass along the error it caught
 * as the cause. classify_failure takes the resulting exception_ptr, picks a row of kFailureTable
 * and completes the report that describe_failure builds. The walks down through wrapped errors
 * share cause_of, which goes one level deeper per call and returns null at the bottom.
 */
#include "engine/err_define.h"

#include "link/serial/transport.h"

#include <fmt/format.h>

#include <charconv>

namespace quorben::engine {

// The enum value is used directly as the index, so `kind` has to be one of the listed enumerators.
const ErrorKindInfo& error_kind_info(ErrorKind kind) {
    // The table is made from the enum's own list, in its order.
    return kErrorKinds[static_cast<std::size_t>(kind)];
}

// For example, MD5CheckError with chip "ZAN50" and operation "verify" gives "ZAN50 MD5 check error
// verify."
std::string format_kind_message(ErrorKind kind, std::string_view chip, std::string_view operation) {
    std::string msg;
    // The 48 leaves room for the phrase, two blanks and the full stop: the longest phrase has 33
    // characters, so 36 are needed at most.
    msg.reserve(chip.size() + operation.size() + 48);
    msg.append(chip).append(" ").append(error_kind_info(kind).phrase).append(" ").append(operation).append(".");
    return msg;
}

// The base class is initialised first, so the message is formatted while `chip` and `operation`
// still hold their text; only then are they moved into the members.
EngineError::EngineError(ErrorKind kind, std::string chip, std::string operation, FailureContext context)
    : zantool::FatalError(format_kind_message(kind, chip, operation)),
      kind_(kind),
      chip_(std::move(chip)),
      operation_(std::move(operation)),
      context_(std::move(context)) {}

namespace {

// The kind is a template argument because the thrown type depends on it: a handler for one kind's
// type, such as ChipSyncError, matches only if exactly that KindError is thrown, not the
// EngineError base.
template <ErrorKind K>
[[noreturn]] void throw_as(const std::string& chip, const std::string& operation, FailureContext context) {
    throw KindError<K>(chip, operation, std::move(context));
}

} // namespace

void throw_kind(ErrorKind kind, const std::string& chip, const std::string& operation, FailureContext context) {
    // Turns the run-time value into the compile-time argument throw_as needs. The list macro
    // expands to one case per kind, so a kind added to QB_ERROR_KINDS gets its case here without
    // an edit.
    switch (kind) {
#define QB_THROW_KIND(K, phrase)                                                                                       \
    case ErrorKind::K:                                                                                                 \
        throw_as<ErrorKind::K>(chip, operation, std::move(context));
        QB_ERROR_KINDS(QB_THROW_KIND)
#undef QB_THROW_KIND
    }
    throw EngineError(kind, chip, operation, std::move(context));
}

namespace {

// The error directly beneath `error`: an engine kind's cause, else the error
// a std::nested_exception holds; null at the bottom.
std::exception_ptr cause_of(const std::exception_ptr& error) {
    // An exception_ptr can only be inspected by rethrowing it. `error` must not be null, which the
    // loops calling this check before each step.
    try {
        std::rethrow_exception(error);
    } catch (const EngineError& e) {
        // An explicit cause wins over a nested exception. The cast finds the nested part of an
        // engine error thrown with std::throw_with_nested, whose type derives from both classes.
        if (e.cause()) return e.cause();
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) return nested->nested_ptr();
    } catch (const std::nested_exception& e) {
        return e.nested_ptr();
    } catch (...) {}
    return nullptr;
}

// Needs a non-null pointer. The text is copied into the returned string, so it outlives the
// exception object; something thrown that is no std::exception gives "unknown error".
std::string message_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {}
    return "unknown error";
}

} // namespace

std::vector<std::string> cause_chain(const std::exception_ptr& error) {
    std::vector<std::string> chain;
    if (!error) return chain;
    // A kind raised again under the same operation name repeats the message
    // above it word for word; it adds nothing to say.
    std::string above = message_of(error);
    // Bounded: a cause chain is a few levels deep; a cycle would be a bug.
    constexpr std::size_t kMaxDepth = 16;
    // The walk starts one level down, so the message of `error` serves for comparison only and
    // does not enter the list.
    for (auto e = cause_of(error); e && chain.size() < kMaxDepth; e = cause_of(e)) {
        std::string text = message_of(e);
        // Only neighbours are compared: messages A, A, B give the list {B}, while A, B, A gives
        // {B, A}.
        if (text == above) continue;
        above = text;
        chain.push_back(std::move(text));
    }
    return chain;
}

std::vector<std::string> FailureReport::detail_lines() const {
    std::vector<std::string> lines;
    if (!phase.empty() || address) {
        // With an address but no phase, the operation name stands in for the place.
        std::string at = "  in " + (phase.empty() ? operation : phase);
        // The width of ten includes the "0x": address 0x10000 in phase "write" gives "  in write
        // at 0x00010000".
        if (address) at += fmt::format(" at {:#010x}", *address);
        lines.push_back(std::move(at));
    }
    for (const auto& c : causes) lines.push_back("  cause: " + c);
    return lines;
}

FailureReport describe_failure(const std::exception_ptr& error) {
    FailureReport r;
    if (!error) {
        r.message = "unknown error";
        return r;
    }
    r.message = message_of(error);
    r.causes = cause_chain(error);
    constexpr std::size_t kMaxDepth = 16;
    std::size_t depth = 0;
    // The search for a time-out begins at the error itself, goes at most 16 levels deep and stops
    // at the first one found.
    for (auto e = error; e && depth < kMaxDepth && !r.no_answer; e = cause_of(e), ++depth) {
        try {
            std::rethrow_exception(e);
        } catch (const zantool::TimeoutError&) {
            r.no_answer = true;
        } catch (...) {}
    }
    try {
        // A second rethrow reads the outermost error's own fields. For an error that is neither an
        // engine kind nor a port error, `kind` and the fields after it stay empty.
        std::rethrow_exception(error);
    } catch (const EngineError& e) {
        r.kind = std::string(error_kind_info(e.kind()).name);
        r.operation = e.operation();
        r.phase = e.phase();
        r.address = e.address();
        // A kind re-raised by a wrapping step: the innermost step that knew
        // where it was tells the phase and address.
        for (auto c = e.cause(); c && (r.phase.empty() || !r.address); c = cause_of(c)) {
            try {
                std::rethrow_exception(c);
            } catch (const EngineError& inner) {
                // Phase and address are filled separately, each from the first level down that has
                // it. If the outer error has neither, the next has phase "write" and the one below
                // has "erase" at 0x1000, the report says "write" at 0x1000.
                if (r.phase.empty()) r.phase = inner.phase();
                if (!r.address) r.address = inner.address();
            } catch (...) {}
        }
    } catch (const zantool::serial::PortError&) {
        r.kind = "PortError";
    } catch (...) {}
    return r;
}

namespace {

// message_number reads the number off the front of these texts, so each must begin with digits
// followed directly by a hyphen.
constexpr std::string_view kSyncTips =
    "2-sync fail\r\r Tips:\r Please refer to the chip datasheet and confirm that strapping pins's status is correct.\r";
constexpr std::string_view kEfuseTips =
    "5-chip efuse check fail\r\r Tips:\r Please confirm whether the chip type to be "
    "downloaded is correct and whether it is the official chip of vantrel";
constexpr std::string_view kDownloadTips = "8-download data fail\r\r Tips:\r Maybe communication instability caused "
                                           "this error, you can try to reduce the baud rate of download.";
constexpr std::string_view kEncryptDownload =
    "14-already flash encrypt or secure boot\r\r Tips:\r Please confirm whether the device to be download has "
    "enabled flash encryption or secure boot";
constexpr std::string_view kEncryptErase =
    "14-already flash encrypt or secure boot\r\r Tips:\r Please confirm whether the device to be erase has enabled "
    "flash encryption or secure boot";
constexpr std::string_view kReDownload = "20- update flash vddspi reset download mode error";
constexpr std::string_view kWriteProcess = "17-write process fail";
// Texts of the rows that show no box: a summary still names the failure by
// number. The numbers are ones that no box uses.
constexpr std::string_view kPortFail = "1-serial port fail";
constexpr std::string_view kStubFail = "3-stub loader fail";
constexpr std::string_view kStartLogFail = "7-start log check fail";

using K = ErrorKind;
// Fills the empty columns of the table, both for a missing kind and for a missing text.
constexpr std::nullopt_t none = std::nullopt;

} // namespace

// Rows in catch order: the first matching row applies. The erase job has no
// rows of its own for ChipReDownloadModeError and unclassified errors; it uses
// the download job's texts for them, so that every failure still shows its box.
const std::array<FailureRow, 16> kFailureTable{{
    {CaughtClass::PortError, none, ZAN_DL_CONNECT_ERROR, none, none, kPortFail, true},
    {CaughtClass::Kind, K::ChipSyncError, ZAN_DL_SYNC_ERROR, kSyncTips, "2-sync fail", none, true},
    {CaughtClass::Kind, K::ChipStubError, ZAN_DL_DOWNLOAD_ERROR, none, none, kStubFail, true},
    {CaughtClass::Kind, K::ChipHspiError, ZAN_DL_DOWNLOAD_ERROR, "4-hspi download fail", "4-hspi download fail", none,
     true},
    {CaughtClass::Kind, K::ChipEfuseCheckError, ZAN_DL_DOWNLOAD_ERROR, kEfuseTips, "5-chip efuse check fail", none,
     true},
    {CaughtClass::Kind, K::ChipFlashIDError, ZAN_DL_DOWNLOAD_ERROR, "6-flash id fail\r\r ", "6-flash id fail", none,
     true},
    {CaughtClass::Kind, K::ChipFlashDownloadError, ZAN_DL_DOWNLOAD_ERROR, kDownloadTips, "8-download data fail", none,
     true},
    {CaughtClass::Kind, K::BurnEfuseKeyError, ZAN_DL_DOWNLOAD_ERROR, "12-burn secure key fail", kWriteProcess, none,
     true},
    {CaughtClass::Kind, K::SecurceEncryptCheckError, ZAN_DL_DOWNLOAD_ERROR, kEncryptDownload, kEncryptErase, none,
     true},
    {CaughtClass::Kind, K::StartLogCheckError, ZAN_DL_DOWNLOAD_ERROR, none, kWriteProcess, kStartLogFail, true},
    {CaughtClass::Kind, K::SectorOverlapError, ZAN_DL_DOWNLOAD_ERROR, "16-bin file overlap", kWriteProcess, none, true},
    {CaughtClass::Kind, K::ChipDisdownloadError, ZAN_DL_DOWNLOAD_DIS, "18-chip dis download mode",
     "18-chip dis download mode", none, true},
    {CaughtClass::Kind, K::MD5CheckError, ZAN_DL_DOWNLOAD_ERROR, "19-verify md5 check fail", kWriteProcess, none, true},
    {CaughtClass::Kind, K::ChipReDownloadModeError, ZAN_DL_DOWNLOAD_ERROR, kReDownload, kReDownload, none, true},
    {CaughtClass::Kind, K::Stop, ZAN_DL_STOP, none, none, none, false},
    // Kinds without a row of their own (ChipEfuseGetError, EfuseSetDisableError,
    // EfuseSetEnableSecurityError) fall to this last row like any other error.
    {CaughtClass::Other, none, ZAN_DL_DOWNLOAD_ERROR, kWriteProcess, kWriteProcess, none, true},
}};

// StartLogCheckError shows the choice: a download has no box and gets the summary "7-start log
// check fail", an erase gets its box text "17-write process fail".
std::string_view numbered_message(const FailureRow& row, JobKind job) {
    const auto& own = job == JobKind::Download ? row.download_box : row.erase_box;
    return own ? *own : row.summary.value_or(std::string_view{});
}

const FailureRow& failure_row(CaughtClass caught, std::optional<ErrorKind> kind) {
    for (const auto& row : kFailureTable) {
        // This row matches without a look at the arguments, so it has to stay last: a row placed
        // after it would never be reached.
        if (row.caught == CaughtClass::Other) return row;
        // The kind is compared for Kind rows only; a port error matches by its class alone.
        if (row.caught == caught && (caught != CaughtClass::Kind || row.kind == kind)) return row;
    }
    return kFailureTable.back(); // unreachable: the last row takes anything
}

namespace {

// Where the error or anything beneath it is a stop or a lost port, that is
// what failed, whichever step wrapped it.
std::optional<CaughtClass> beneath(const std::exception_ptr& error, bool& stopped) {
    // The walk runs from the outside in and returns at the first stop or port error, so the outer
    // one decides if the chain holds both.
    constexpr std::size_t kMaxDepth = 16;
    std::size_t depth = 0;
    for (auto e = error; e && depth < kMaxDepth; e = cause_of(e), ++depth) {
        try {
            std::rethrow_exception(e);
        } catch (const zantool::StoppedError&) {
            stopped = true;
            return CaughtClass::Kind;
        } catch (const zantool::serial::PortError&) {
            return CaughtClass::PortError;
        } catch (...) {}
    }
    return std::nullopt;
}

} // namespace

// Looks for the link's StoppedError, not for ErrorKind::Stop. A port error lying above the stop
// ends the walk first, and the answer is then false.
bool cut_short_by_stop(const std::exception_ptr& error) {
    bool stopped = false;
    (void)beneath(error, stopped);
    return stopped;
}

FailureOutcome classify_failure(std::exception_ptr error, JobKind job, bool factory) {
    CaughtClass caught = CaughtClass::Other;
    std::optional<ErrorKind> kind;
    try {
        // A null pointer is accepted: it stays in class Other, takes the last row and is reported
        // as "unknown error".
        if (error) std::rethrow_exception(error);
    } catch (const EngineError& e) {
        caught = CaughtClass::Kind;
        kind = e.kind();
    } catch (const zantool::serial::PortError&) {
        caught = CaughtClass::PortError;
    } catch (...) {}
    bool stopped = false;
    // Overrides the class found above. A ChipFlashDownloadError caused by a PortError first counts
    // as that kind, then becomes PortError with no kind: the state is ZAN_DL_CONNECT_ERROR and the
    // text "1-serial port fail", without a box.
    if (const auto under = beneath(error, stopped)) {
        caught = *under;
        kind = stopped ? std::optional(ErrorKind::Stop) : std::nullopt;
    }
    // The report describes the error as caught, so its `kind` still names the wrapping step's kind
    // even where a port error beneath chose the row.
    FailureReport report = describe_failure(error);
    // The row lives in the constant table, so the outcome can carry this pointer back to the
    // caller.
    const FailureRow* match = &failure_row(caught, kind);
    // Has to be set before `out` is built, which copies both this text and the whole report.
    report.numbered = std::string(numbered_message(*match, job));
    FailureOutcome out{match->state, std::nullopt, report.numbered, report.message, match->logged, match, report};
    // Factory mode drops only the box; `numbered` keeps the text. The erase branch does not
    // consult `factory`.
    if (job == JobKind::Download) {
        if (!factory && match->download_box) out.box = std::string(*match->download_box);
    } else if (match->erase_box) {
        out.box = std::string(*match->erase_box);
    }
    return out;
}

std::optional<int> message_number(std::string_view box_text) {
    int n = 0;
    auto [ptr, ec] = std::from_chars(box_text.data(), box_text.data() + box_text.size(), n);
    // The end is tested before `*ptr` is read. "8-download data fail" gives 8; an empty text, a
    // bare "8" and a number too large for int give no value.
    if (ec != std::errc{} || ptr == box_text.data() + box_text.size() || *ptr != '-') return std::nullopt;
    return n;
}

} // namespace quorben::engine
