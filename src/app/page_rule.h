// Title and size of the main window for the page shown; kept free of windows
// so that the rule is one table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorben::app {

struct PageSize {
    int width;
    int height;
};

// Size for the selected page, or nothing when the window keeps its size.
std::optional<PageSize> page_size(bool factory, int page, int multi_col, bool windows);

// Title for the selected page, or nothing when the title stays as it was.
// `secure_warning` is port 1's answer, asked for page 0 only.
std::optional<std::string> page_title(int page, std::string_view chip, bool secure_warning);

} // namespace quorben::app
