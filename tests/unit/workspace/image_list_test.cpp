/*
 * Checks how rows of an image list, each with a tick, a path and an offset text, become a download
 * list or a set of marked fields. check_all looks at ticked rows only, judges path and offset
 * separately, and on success returns entries sorted by offset with one entry for each offset. If a
 * row fails, the list holds just the rows that passed, and describe_failures turns the result into
 * lines for the operator. The single-field checks at the end serve one field at a time and leave
 * unticked rows as they were.
 */
#include "workspace/image_list.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quorben::workspace {
namespace {

using quorben::test::write_file;
using test::InWorkDir;

class ImageList : public InWorkDir {
protected:
    void SetUp() override {
        InWorkDir::SetUp();
        write_file("a.bin", image(2, 0x20, 64));
        write_file("b.bin", image(2, 0x20, 64));
        write_file("c.bin", image(2, 0x20, 64));
        write_file("empty.bin", {});
        std::filesystem::create_directory("folder");
    }
};

TEST_F(ImageList, NothingSelectedIsValidAndBlanksEveryField) {
    // Both rows hold bad or empty texts on purpose: without a tick they are not judged, only
    // blanked.
    const std::vector<ImageRow> rows{{false, "missing.bin", "zz"}, {false, "", ""}};
    const CheckResult r = check_all(rows);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.list.empty());
    for (const RowCheck& row : r.rows) {
        EXPECT_EQ(row.path_status, FieldStatus::Blank);
        EXPECT_EQ(row.offset_status, FieldStatus::Blank);
    }
}

TEST_F(ImageList, SortsByOffsetAndLaterRowWinsAnOffset) {
    // The last offset has no prefix but is read as hex, so rows 0 and 4 both mean 0x10000. The
    // later row stays in the list and the earlier one is reported as replaced, with row numbers
    // counted from 0.
    const std::vector<ImageRow> rows{
        {true, "a.bin", "0x10000"}, {true, "b.bin", "0x1000"}, {false, "nope", "x"},
        {true, "c.bin", "0x7e000"}, {true, "c.bin", "10000"},
    };
    const CheckResult r = check_all(rows);
    ASSERT_TRUE(r.ok);
    const DownloadList want{{"b.bin", 0x1000}, {"c.bin", 0x10000}, {"c.bin", 0x7E000}};
    EXPECT_EQ(r.list, want);
    ASSERT_EQ(r.replaced.size(), 1u);
    EXPECT_EQ(r.replaced[0].row, 0u);
    EXPECT_EQ(r.replaced[0].by_row, 4u);
    EXPECT_EQ(r.replaced[0].offset, 0x10000u);
}

TEST_F(ImageList, EachBadSelectedRowFailsAndMarksItsField) {
    struct Case {
        ImageRow row;
        FieldStatus path;
        FieldStatus offset;
        PathProblem problem;
    };
    const Case cases[] = {
        {{true, "missing.bin", "0x0"}, FieldStatus::Invalid, FieldStatus::Valid, PathProblem::Missing},
        {{true, "", "0x0"}, FieldStatus::Invalid, FieldStatus::Valid, PathProblem::Missing},
        {{true, "folder", "0x0"}, FieldStatus::Invalid, FieldStatus::Valid, PathProblem::NotRegularFile},
        {{true, "empty.bin", "0x0"}, FieldStatus::Invalid, FieldStatus::Valid, PathProblem::EmptyFile},
        {{true, "a.bin", ""}, FieldStatus::Valid, FieldStatus::Invalid, PathProblem::None},
        {{true, "a.bin", "0x1g"}, FieldStatus::Valid, FieldStatus::Invalid, PathProblem::None},
        {{true, "a.bin", "-0x1000"}, FieldStatus::Valid, FieldStatus::Invalid, PathProblem::None},
        {{true, "nope", "xyz"}, FieldStatus::Invalid, FieldStatus::Invalid, PathProblem::Missing},
    };
    for (const Case& c : cases) {
        // A good row goes first, so the bad one is at index 1 and the result must still hold the
        // good one.
        const std::vector<ImageRow> rows{{true, "a.bin", "0x1000"}, c.row};
        const CheckResult r = check_all(rows);
        SCOPED_TRACE(c.row.path + " @ " + c.row.offset_text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.rows[1].path_status, c.path);
        // Both fields get a verdict even when the first has failed, as in the case with "nope" and
        // "xyz".
        EXPECT_EQ(r.rows[1].offset_status, c.offset);
        EXPECT_EQ(r.rows[1].path_problem, c.problem);
        // The rows that passed, in row order, undeduplicated.
        ASSERT_EQ(r.list.size(), 1u);
        EXPECT_EQ(r.list[0].path, "a.bin");
        const auto lines = describe_failures(rows, r);
        ASSERT_FALSE(lines.empty());
        // The operator's text counts rows from 1, so index 1 is "row 2". A find that may only
        // match at position 0 tests how the line starts.
        EXPECT_EQ(lines[0].rfind("row 2: ", 0), 0u) << lines[0];
    }
}

TEST_F(ImageList, UnreadableFileIsInvalid) {
    // Root ignores the permission bits, so the file would be readable and the check would pass.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write_file("locked.bin", image(2, 0x20, 16));
    std::filesystem::permissions("locked.bin", std::filesystem::perms::none);
    const CheckResult r = check_all({{true, "locked.bin", "0"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.rows[0].path_problem, PathProblem::Unreadable);
}

TEST_F(ImageList, FocusChecksOfUnselectedRowsLeaveTheColour) {
    EXPECT_EQ(check_file_exist("missing.bin", false).status, FieldStatus::Unchanged);
    EXPECT_EQ(check_offset("zz", false).status, FieldStatus::Unchanged);
    // An unticked row passes even with a text that is no offset. Its status is Unchanged here,
    // whereas check_all reports Blank.
    EXPECT_TRUE(check_offset("zz", false).ok);
    EXPECT_EQ(check_file_exist("a.bin", true).status, FieldStatus::Valid);
    EXPECT_EQ(check_offset(" 0x1000 ", true).status, FieldStatus::Valid);
}

} // namespace
} // namespace quorben::workspace
