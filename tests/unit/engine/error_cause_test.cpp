// A re-wrapped error keeps what lies beneath it (cause, phase, address) for
// the job log and the front ends, while its own message stays exactly the
// kind's fixed format.
#include "engine/err_define.h"
#include "link/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorben::engine;

namespace {

// Throws `inner`, catches it and re-wraps it as a step does.
template <typename Outer, typename Inner>
std::exception_ptr rewrap(const Inner& inner, std::string operation, std::string phase = {},
                          std::optional<std::uint32_t> address = std::nullopt) {
    try {
        throw inner;
    } catch (...) {
        return std::make_exception_ptr(
            Outer("ZAN7100", std::move(operation), {std::current_exception(), std::move(phase), address}));
    }
}

} // namespace

TEST(ErrorCause, RewrapKeepsCauseAndTheMessageFormat) {
    const zantool::TimeoutError timeout("Timed out after 3.0 s waiting for the answer to FlashDeflData on /dev/pts/9");
    const auto error = rewrap<ChipFlashDownloadError>(timeout, "zan_write_flash", "write", 0x12000);

    const FailureOutcome out = classify_failure(error, JobKind::Download, false);
    EXPECT_EQ(out.message, "ZAN7100 Chip flash download error zan_write_flash.");
    EXPECT_EQ(out.state, ZAN_DL_DOWNLOAD_ERROR);
    EXPECT_EQ(out.report.kind, "ChipFlashDownloadError");
    EXPECT_EQ(out.report.operation, "zan_write_flash");
    EXPECT_EQ(out.report.phase, "write");
    EXPECT_EQ(out.report.address, 0x12000u);
    EXPECT_EQ(out.report.causes, std::vector<std::string>{timeout.what()});
    EXPECT_TRUE(out.report.no_answer) << "a time-out beneath the kind: the chip went silent";
    EXPECT_EQ(out.report.detail_lines(),
              (std::vector<std::string>{"  in write at 0x00012000", std::string("  cause: ") + timeout.what()}));

    // A kind re-raised under the same operation name does not repeat itself.
    const MD5CheckError md5("ZAN7100", "zan_write_flash",
                            {std::make_exception_ptr(zantool::FatalError("digests differ")), "verify", 0x10000});
    const FailureReport r = describe_failure(rewrap<MD5CheckError>(md5, "zan_write_flash"));
    EXPECT_EQ(r.causes, std::vector<std::string>{"digests differ"});
    EXPECT_FALSE(r.no_answer) << "the chip answered, with a wrong digest";
    EXPECT_EQ(r.phase, "verify");
    EXPECT_EQ(r.address, 0x10000u);
}

TEST(ErrorCause, ChainsThroughKindsAndNestedExceptions) {
    // A checker's overlap error, re-raised by the write step with its own
    // operation name; beneath it a std::nested_exception chain of a file error.
    std::exception_ptr file_error;
    try {
        try {
            throw std::runtime_error("app.bin: cannot read");
        } catch (...) {
            std::throw_with_nested(zantool::FatalError("image list"));
        }
    } catch (...) {
        file_error = std::current_exception();
    }
    const auto inner = [&] {
        try {
            std::rethrow_exception(file_error);
        } catch (...) {
            return std::make_exception_ptr(
                SectorOverlapError("ZAN7100", "write_flash", {std::current_exception(), "check", 0xF800}));
        }
    }();
    const auto outer = [&] {
        try {
            std::rethrow_exception(inner);
        } catch (...) {
            // The wrapping step knew no spot of its own: the inner one tells it.
            return std::make_exception_ptr(
                SectorOverlapError("ZAN7100", "zan_write_flash", {std::current_exception()}));
        }
    }();

    const FailureReport r = describe_failure(outer);
    EXPECT_EQ(r.message, "ZAN7100 bin file overlap error zan_write_flash.");
    EXPECT_EQ(r.phase, "check");
    EXPECT_EQ(r.address, 0xF800u);
    EXPECT_EQ(r.causes, (std::vector<std::string>{"ZAN7100 bin file overlap error write_flash.", "image list",
                                                  "app.bin: cannot read"}));
    EXPECT_EQ(classify_failure(outer, JobKind::Download, false).box, "16-bin file overlap");
}

TEST(ErrorCause, ErrorsWithoutCauseAddNothing) {
    for (const auto& error : {std::make_exception_ptr(ChipSyncError("ZAN7100", "zan_sync_blocking")),
                              std::make_exception_ptr(std::runtime_error("cannot open")), std::exception_ptr{}}) {
        const FailureReport r = describe_failure(error);
        EXPECT_TRUE(r.causes.empty()) << r.message;
        EXPECT_TRUE(r.detail_lines().empty()) << r.message;
    }
    // throw_kind carries the context like the constructors.
    try {
        throw_kind(ErrorKind::ChipStubError, "ZAN50", "zan_stub_and_set_baud",
                   {std::make_exception_ptr(zantool::NotImplementedInROMError("no stub")), "", std::nullopt});
    } catch (...) {
        EXPECT_EQ(describe_failure(std::current_exception()).causes, std::vector<std::string>{"no stub"});
    }
}
