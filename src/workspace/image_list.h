// The image list without a window: rows of (selected, path, offset text), the
// checks that colour their fields, and check_all, which turns the selected
// rows into the download list.
#pragma once

#include "workspace/download_list.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorben::workspace {

inline constexpr std::size_t kImageRows = 14; // rows of the panel; the model itself takes any number

struct ImageRow {
    bool selected = false;
    std::string path;
    std::string offset_text;
};

// What a field shows after a check; the panel maps these to its colours.
enum class FieldStatus {
    Unchanged, // the check did not touch the field
    Blank,     // row not selected: white
    Valid,
    Invalid,
};

enum class PathProblem { None, Missing, NotRegularFile, EmptyFile, Unreadable, TooLarge };
// "no such file", "not a regular file", ... for messages that name the path.
std::string_view describe(PathProblem problem);

// Why a path cannot be an image; None for a regular, non-empty, readable file
// of at most config::kMaxImageFileBytes.
PathProblem probe_image_file(const std::string& path);

struct FieldCheck {
    bool ok = true;
    FieldStatus status = FieldStatus::Unchanged;
};
// Single-field checks used when a field loses focus: an unselected row passes
// and keeps its colour.
FieldCheck check_file_exist(const std::string& path, bool selected, PathProblem* problem = nullptr);
FieldCheck check_offset(const std::string& offset_text, bool selected);

struct RowCheck {
    bool ok = true;
    FieldStatus path_status = FieldStatus::Blank;
    FieldStatus offset_status = FieldStatus::Blank;
    PathProblem path_problem = PathProblem::None;
    std::optional<std::uint32_t> offset; // parsed, when the row is selected and the text is valid
};
// Both fields are always checked, so both get their status; an unselected row
// passes with both fields blank.
RowCheck check_file_and_offset(const ImageRow& row);

// A selected row whose offset a later selected row took over.
struct ReplacedRow {
    std::size_t row = 0;    // index of the row that was dropped
    std::size_t by_row = 0; // index of the row that replaced it
    std::uint32_t offset = 0;
};

struct CheckResult {
    bool ok = true;
    // ok: sorted by offset, a later row replacing an earlier one at the same
    // offset. Not ok: the selected rows that passed, in row order (unused).
    DownloadList list;
    std::vector<RowCheck> rows; // one per input row
    std::vector<ReplacedRow> replaced;
};
CheckResult check_all(const std::vector<ImageRow>& rows);

// One line per failing row, "row 3: image 'x.bin': no such file", for a front
// end without coloured fields. Rows count from 1 as on screen.
std::vector<std::string> describe_failures(const std::vector<ImageRow>& rows, const CheckResult& result);

} // namespace quorben::workspace
