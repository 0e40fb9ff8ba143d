// Sizes and spacings of the image list and the flash settings panel, in
// pixels. Windows has its own, as the pages were drawn there; elsewhere the
// sizers' natural sizes serve, with the spacing the GTK theme needs.
#pragma once

namespace quorben::workspace::gui {

struct ImageListLayout {
    int box_width; // the "Download Path Config" box, which fills the panel; 0: natural
    int box_height;
    int area_min_width; // the scrolling area, where the box is natural
    int area_min_height;
    int scroll_step;
    int virtual_width; // of the scrolling area; 0: its rows' size
    int virtual_height;
    int space_above_rows;
    int space_below_rows;
    int row_gap;      // between two rows
    int row_margin;   // left and right of every row
    int browse_width; // -1: the button's natural size
    int browse_height;
    int offset_width;
    int offset_height;
};

struct FlashSettingsLayout {
    int panel_width; // 0: natural
    int panel_height;
    int radio_width; // SPI SPEED and SPI MODE; -1: natural
    int radio_height;
    int combine_width;
    int combine_height;
    int default_width;
    int default_height;
    int info_width; // the DetectedInfo box
    int info_height;
    int columns_top; // below the box's top edge; 0: right below its label
};

#ifdef _WIN32
inline constexpr ImageListLayout kImageListLayout{427, 205, 0, 0, 1, 430, 350, 20, 5, 0, 15, 24, 23, 66, 21};
inline constexpr FlashSettingsLayout kFlashSettingsLayout{440, 250, 80, 140, 90, 26, 85, 26, 120, 145, 20};
#else
inline constexpr ImageListLayout kImageListLayout{0, 0, 396, 200, 10, 0, 0, 6, 6, 6, 6, -1, -1, 96, -1};
inline constexpr FlashSettingsLayout kFlashSettingsLayout{0, 0, -1, -1, -1, -1, -1, -1, -1, -1, 0};
#endif

} // namespace quorben::workspace::gui
