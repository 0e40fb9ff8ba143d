// The state table, the error kinds and the failure table are data; these
// tests hold their invariants and the mapping from caught errors.
#include "engine/dl_state.h"
#include "engine/err_define.h"
#include "link/serial/transport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace quorben::engine;

// Lookups run both ways, name to code and code to name, so a duplicate on either side would make
// one of them ambiguous.
TEST(StateTable, CodesAndNamesAreUniqueAndRoundTrip) {
    std::set<int> codes;
    std::set<std::string_view> names;
    for (const auto& row : kStateTable) {
        // The second member of the insert result is false when the value was already there, so a
        // duplicate is reported at its own row.
        EXPECT_TRUE(codes.insert(row.code).second) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_EQ(row.name.substr(0, 7), "ZAN_DL_");
        EXPECT_EQ(state_from_name(row.name), row.code);
        EXPECT_EQ(state_name(row.code), row.name);
    }
    // 0..15 plus the two high codes, nothing else.
    std::set<int> expected{240, 241};
    // Together with 240 and 241 this makes 18 codes. Comparing whole sets catches a missing code
    // as well as an extra one.
    for (int i = 0; i <= 15; ++i) expected.insert(i);
    EXPECT_EQ(codes, expected);
    // An unknown code yields a placeholder name, while an unknown name yields no code at all.
    EXPECT_EQ(state_name(99), "ZAN_DL_?");
    EXPECT_FALSE(state_from_name("ZAN_DL_DISABLE").has_value());
}

// The expected outcome is worked out here from the code alone, so a wrong entry in the table's
// outcome column shows up. States in neither list, such as a stop or a chip with download mode
// disabled, must count as None.
TEST(StateTable, OutcomesMatchThePassAndFailCounters) {
    for (const auto& row : kStateTable) {
        const bool fail = row.code == ZAN_DL_CONNECT_ERROR || row.code == ZAN_DL_SYNC_ERROR ||
                          row.code == ZAN_DL_ERASE_ERROR || row.code == ZAN_DL_DOWNLOAD_ERROR ||
                          row.code == ZAN_DL_FAIL || row.code == ZAN_DL_EFUSE_ERROR;
        // The automatic mode's completed job passes once its chip is taken away.
        const bool pass = row.code == ZAN_DL_FINISH || row.code == ZAN_DL_AUTO_RESTART;
        const StateOutcome expected = pass ? StateOutcome::Pass : fail ? StateOutcome::Fail : StateOutcome::None;
        EXPECT_EQ(row.outcome, expected) << row.name;
    }
}

TEST(ErrorKinds, EveryKindHasOneRowAndFormatsChipPhraseOperation) {
    std::set<ErrorKind> kinds;
    for (const auto& row : kErrorKinds) EXPECT_TRUE(kinds.insert(row.kind).second) << row.name;
    // This relies on Stop being the last enumerator and on the values running from 0 without gaps.
    // With duplicates ruled out above, an equal count then means that no kind lacks a row. New
    // kinds therefore belong ahead of Stop.
    EXPECT_EQ(kinds.size(), static_cast<std::size_t>(ErrorKind::Stop) + 1);

    struct Case {
        ErrorKind kind;
        // The message is chip, phrase and operation joined by single spaces and closed by a full
        // stop. An empty chip keeps its space, so that message begins with a blank.
        std::string chip, op, message;
    } cases[] = {
        {ErrorKind::ChipSyncError, "ZAN50M1", "zan_sync_blocking", "ZAN50M1 Chip sync error zan_sync_blocking."},
        {ErrorKind::EfuseSetDisableError, "", "efuse_disable_functions",
         " EfuseSetDisableError efuse_disable_functions."},
        {ErrorKind::SecurceEncryptCheckError, "ZAN50", "flash_erase_func",
         "ZAN50 Secure Encrypt check error flash_erase_func."},
        {ErrorKind::Stop, "ZAN7100", "zan_sync_blocking", "ZAN7100 stop progress zan_sync_blocking."},
        {ErrorKind::StartLogCheckError, "ZAN7100", "check_log", "ZAN7100 chip start up log check error check_log."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_kind_message(c.kind, c.chip, c.op), c.message);
        try {
            throw_kind(c.kind, c.chip, c.op);
        } catch (const zantool::FatalError& e) { // every kind is a FatalError
            EXPECT_EQ(std::string(e.what()), c.message);
            // Catching by reference keeps the thrown object's real type, so the cast can reach the
            // kind and operation that the base class does not offer here.
            auto* k = dynamic_cast<const EngineError*>(&e);
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->kind(), c.kind);
            EXPECT_EQ(k->operation(), c.op);
        }
    }
}

TEST(FailureTable, BoxNumbersAreTheFixedCodes) {
    // Numbers that no box may carry. 1 is among them because a lost port opens no box, although
    // its summary text is 1-serial port fail.
    const std::set<int> never{1, 3, 7, 9, 10, 11, 13, 15};
    for (const auto& row : kFailureTable) {
        for (const auto& box : {row.download_box, row.erase_box}) {
            // An empty entry means that this job shows no box for the fault.
            if (!box) continue;
            auto n = message_number(*box);
            ASSERT_TRUE(n.has_value()) << *box;
            EXPECT_FALSE(never.count(*n)) << *box;
        }
    }
    // The last row catches everything.
    EXPECT_EQ(kFailureTable.back().caught, CaughtClass::Other);
}

// One number, one fault: wherever the table uses a number it begins the same
// text, a summary text's number is one no box uses, and the numbers of the
// workspace's refusals are their own.
TEST(FailureTable, EachNumberNamesOneFault) {
    // Texts are compared up to the first carriage return, since the tips after it differ by job:
    // both forms of 14 begin with 14-already flash encrypt or secure boot. A text without one is
    // compared whole, because substr takes everything when find fails.
    const auto first_line = [](std::string_view text) { return text.substr(0, text.find('\r')); };
    std::map<int, std::string_view> named;
    std::set<int> box_numbers;
    const auto add = [&](std::string_view text) {
        const auto n = message_number(text);
        ASSERT_TRUE(n.has_value()) << text;
        // When the number is already taken, emplace leaves the old entry and returns it, so the
        // later text is compared with the first one. The long and the short form of 2-sync fail
        // agree in this way.
        const auto [at, fresh] = named.emplace(*n, first_line(text));
        EXPECT_TRUE(fresh || at->second == first_line(text)) << text << " vs " << at->second;
    };
    // All box numbers are gathered before any summary is looked at. In a single pass, a summary
    // would not be checked against the boxes of later rows.
    for (const auto& row : kFailureTable)
        for (const auto& box : {row.download_box, row.erase_box})
            if (box) {
                add(*box);
                box_numbers.insert(*message_number(*box));
            }
    for (const auto& row : kFailureTable)
        if (row.summary) {
            add(*row.summary);
            EXPECT_FALSE(box_numbers.count(*message_number(*row.summary))) << *row.summary;
            // A summary serves a job that has no box of its own, so a row with boxes for both jobs
            // has no use for one.
            EXPECT_FALSE(row.download_box && row.erase_box) << *row.summary << ": a summary no job shows";
        }
    for (const std::string_view refusal :
         {kNoImageMessage, kImageListMessage, kWorkingFolderMessage, kRecordNotStored}) {
        const auto n = message_number(refusal);
        ASSERT_TRUE(n.has_value()) << refusal;
        // By now the map holds the numbers of boxes and summaries alike, so a refusal may share a
        // number with neither.
        EXPECT_FALSE(named.count(*n)) << refusal << " takes a number of the failure table";
    }
    // The refusals that name an engine fault take its row's text.
    EXPECT_EQ(numbered_message(failure_row(CaughtClass::PortError, std::nullopt), JobKind::Download),
              "1-serial port fail");
    // This row has a box text for the download job, and that is the text returned. The port row
    // above has none and falls back on its summary.
    EXPECT_EQ(numbered_message(failure_row(CaughtClass::Kind, ErrorKind::SectorOverlapError), JobKind::Download),
              "16-bin file overlap");
}

namespace {

// Wraps an error of exactly type E without a throw at the call site. E has to be the concrete
// class, because make_exception_ptr stores a copy of the type it is given.
template <typename E, typename... A>
std::exception_ptr make(A... a) {
    return std::make_exception_ptr(E(a...));
}

} // namespace

// Each case runs one error through classify_failure and checks the state, the box and whether it
// is logged. The same error may end differently by job and mode: a sync failure shows long tips in
// a develop download, no box in a factory download, and the short text in an erase.
TEST(FailureTable, CaughtErrorsMapToStateAndMessage) {
    using zantool::serial::PortError;
    using zantool::serial::PortErrorKind;
    struct Case {
        const char* what;
        std::exception_ptr error;
        JobKind job;
        bool factory;
        DlState state;
        // Empty means that no box opens. That is independent of logging: a stub failure has no box
        // but is still logged.
        std::optional<std::string> box;
        bool logged;
    } cases[] = {
        {"port error", std::make_exception_ptr(PortError(PortErrorKind::NotFound, "/dev/x", "gone")), JobKind::Download,
         false, ZAN_DL_CONNECT_ERROR, std::nullopt, true},
        {"sync, develop", make<ChipSyncError>("ZAN7100", "zan_sync_blocking"), JobKind::Download, false,
         ZAN_DL_SYNC_ERROR,
         "2-sync fail\r\r Tips:\r Please refer to the chip datasheet and confirm that strapping pins's status is "
         "correct.\r",
         true},
        {"sync, factory: no box", make<ChipSyncError>("ZAN7100", "zan_sync_blocking"), JobKind::Download, true,
         ZAN_DL_SYNC_ERROR, std::nullopt, true},
        {"sync, erase: short text even in factory", make<ChipSyncError>("ZAN7100", "zan_sync_blocking"), JobKind::Erase,
         true, ZAN_DL_SYNC_ERROR, "2-sync fail", true},
        {"stub: no box", make<ChipStubError>("ZAN7100", "zan_stub_and_set_baud"), JobKind::Download, false,
         ZAN_DL_DOWNLOAD_ERROR, std::nullopt, true},
        {"flash id", make<ChipFlashIDError>("ZAN7100", "get_flash_id"), JobKind::Download, false, ZAN_DL_DOWNLOAD_ERROR,
         "6-flash id fail\r\r ", true},
        {"download data", make<ChipFlashDownloadError>("ZAN7100", "zan_write_flash"), JobKind::Erase, false,
         ZAN_DL_DOWNLOAD_ERROR, "8-download data fail", true},
        {"encrypt, download text", make<SecurceEncryptCheckError>("ZAN50", "zan_write_flash"), JobKind::Download, false,
         ZAN_DL_DOWNLOAD_ERROR,
         "14-already flash encrypt or secure boot\r\r Tips:\r Please confirm whether the device to be download has "
         "enabled flash encryption or secure boot",
         true},
        {"encrypt, erase text", make<SecurceEncryptCheckError>("ZAN50", "flash_erase_func"), JobKind::Erase, false,
         ZAN_DL_DOWNLOAD_ERROR,
         "14-already flash encrypt or secure boot\r\r Tips:\r Please confirm whether the device to be erase has "
         "enabled flash encryption or secure boot",
         true},
        {"log check after secured download: no box", make<StartLogCheckError>("ZAN50", "check_log"), JobKind::Download,
         false, ZAN_DL_DOWNLOAD_ERROR, std::nullopt, true},
        {"overlap", make<SectorOverlapError>("ZAN7100", "zan_write_flash"), JobKind::Download, false,
         ZAN_DL_DOWNLOAD_ERROR, "16-bin file overlap", true},
        {"disabled download: the only 240", make<ChipDisdownloadError>("ZAN50", "download_mode_check"), JobKind::Erase,
         false, ZAN_DL_DOWNLOAD_DIS, "18-chip dis download mode", true},
        {"md5", make<MD5CheckError>("ZAN7100", "zan_write_flash"), JobKind::Download, false, ZAN_DL_DOWNLOAD_ERROR,
         "19-verify md5 check fail", true},
        {"stop: not logged, no box", make<Stop>("ZAN7100", "zan_sync_blocking"), JobKind::Download, false, ZAN_DL_STOP,
         std::nullopt, false},
        {"efuse get falls to the last row", make<ChipEfuseGetError>("ZAN50", "zan_write_flash"), JobKind::Download,
         false, ZAN_DL_DOWNLOAD_ERROR, "17-write process fail", true},
        {"link error", make<zantool::TimeoutError>("no answer"), JobKind::Download, false, ZAN_DL_DOWNLOAD_ERROR,
         "17-write process fail", true},
        {"file error", make<std::runtime_error>("cannot open"), JobKind::Erase, false, ZAN_DL_DOWNLOAD_ERROR,
         "17-write process fail", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FailureOutcome out = classify_failure(c.error, c.job, c.factory);
        EXPECT_EQ(out.state, c.state);
        EXPECT_EQ(out.box, c.box);
        EXPECT_EQ(out.log_error, c.logged);
        // Holds for every case whatever its expected state: a caught error must not be reported as
        // a finished job.
        EXPECT_NE(out.state, ZAN_DL_FINISH);
    }
}

// A caught error ends the job as a failure, so it is counted and restarts the
// automatic mode; only a stop and a chip that refuses download mode count as
// neither.
TEST(FailureTable, EveryRowEndsInAStateThatCountsAsAFailure) {
    for (const auto& row : kFailureTable) {
        SCOPED_TRACE(state_name(row.state));
        // These two states neither count as a failure nor restart the automatic mode. For the
        // remaining rows both must hold, so a row with a new state has to count as a failure and
        // restart as well.
        if (row.state == ZAN_DL_STOP || row.state == ZAN_DL_DOWNLOAD_DIS) {
            EXPECT_EQ(state_outcome(row.state), StateOutcome::None);
            EXPECT_FALSE(state_restarts(row.state));
        } else {
            EXPECT_EQ(state_outcome(row.state), StateOutcome::Fail);
            EXPECT_TRUE(state_restarts(row.state));
        }
    }
}

// Comparing the two conditions checks both directions: no other row may set this state, and the
// row of this kind may set no other.
TEST(FailureTable, OnlyDisabledDownloadSetsState240) {
    for (const auto& row : kFailureTable)
        EXPECT_EQ(row.state == ZAN_DL_DOWNLOAD_DIS, row.kind == ErrorKind::ChipDisdownloadError);
}

// A summary names every failure by number, box or not, in both jobs and both
// work modes; a box, where one is due, is that same text.
TEST(FailureTable, EveryFailureHasANumberedMessage) {
    // These two stand for errors outside the kind table: a port error, and a plain exception that
    // falls to the last row.
    std::vector<std::exception_ptr> errors{
        std::make_exception_ptr(
            zantool::serial::PortError(zantool::serial::PortErrorKind::NotFound, "/dev/x", "no such file")),
        std::make_exception_ptr(std::runtime_error("a file error")),
    };
    // Stop is left out because it is no failure and has an empty numbered text, which is checked
    // at the end.
    for (const auto& k : kErrorKinds)
        if (k.kind != ErrorKind::Stop) {
            // The kind is known only at run time, so the error is thrown and captured to get an
            // object of the matching class.
            try {
                throw_kind(k.kind, "ZAN50", "op");
            } catch (...) {
                errors.push_back(std::current_exception());
            }
        }
    for (const auto& error : errors)
        for (const JobKind job : {JobKind::Download, JobKind::Erase})
            for (const bool factory : {false, true}) {
                // Each error is classified four times, for two jobs and two modes. A factory
                // download that fails to sync has no box, yet its numbered text must still begin
                // with a number.
                const FailureOutcome out = classify_failure(error, job, factory);
                SCOPED_TRACE(out.message);
                ASSERT_TRUE(message_number(out.numbered).has_value()) << out.numbered;
                EXPECT_EQ(out.report.numbered, out.numbered);
                if (out.box) {
                    // Box and summary must not drift apart: where a box is shown, it is the
                    // numbered text itself.
                    EXPECT_EQ(*out.box, out.numbered);
                }
            }
    EXPECT_TRUE(
        classify_failure(std::make_exception_ptr(Stop("ZAN50", "op")), JobKind::Download, false).numbered.empty());
}

// What lies beneath a step's kind decides: a port lost mid-write is a port
// error, a stop that cut a wait short is a stop, whichever step wrapped them.
TEST(FailureTable, LostPortAndStopBeneathAKindDecide) {
    using zantool::serial::PortError;
    using zantool::serial::PortErrorKind;
    // The causes are passed in a list to the error that wraps them, as a step does when something
    // beneath it fails. On its own a sync error gives the sync state and a text numbered 2; with
    // this cause it must give the connect state and number 1.
    const auto gone = std::make_exception_ptr(PortError(PortErrorKind::Gone, "/dev/pts/9", "port vanished"));
    // This is the link layer's own stop error, not the engine's Stop kind, and it must still end
    // in the stop state with no log entry.
    const auto stopped = std::make_exception_ptr(zantool::StoppedError("stopped while waiting"));
    // The time-out case marks the limit of the rule: such a cause does not override the step, so
    // the write keeps its own number 8.
    struct Case {
        const char* what;
        std::exception_ptr error;
        DlState state;
        std::string numbered;
        bool logged;
    } cases[] = {
        {"port gone mid-write", std::make_exception_ptr(ChipFlashDownloadError("ZAN7100", "zan_write_flash", {gone})),
         ZAN_DL_CONNECT_ERROR, "1-serial port fail", true},
        {"port gone during sync", std::make_exception_ptr(ChipSyncError("ZAN7100", "zan_sync_blocking", {gone})),
         ZAN_DL_CONNECT_ERROR, "1-serial port fail", true},
        {"stop during a block wait",
         std::make_exception_ptr(ChipFlashDownloadError("ZAN7100", "zan_write_flash", {stopped})), ZAN_DL_STOP, "",
         false},
        {"stop during the stub upload",
         std::make_exception_ptr(ChipStubError("ZAN7100", "zan_stub_and_set_baud", {stopped})), ZAN_DL_STOP, "", false},
        {"a time-out stays a download failure",
         std::make_exception_ptr(ChipFlashDownloadError("ZAN7100", "zan_write_flash",
                                                        {std::make_exception_ptr(zantool::TimeoutError("no answer"))})),
         ZAN_DL_DOWNLOAD_ERROR, "8-download data fail", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FailureOutcome out = classify_failure(c.error, JobKind::Erase, false);
        EXPECT_EQ(out.state, c.state);
        // The numbered text is compared instead of the box, because a lost port has a number but
        // no box. For a stop it is empty.
        EXPECT_EQ(out.numbered, c.numbered);
        EXPECT_EQ(out.log_error, c.logged);
    }
}
