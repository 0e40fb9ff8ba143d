// The mode window's whole size (frame included) and the control positions
// inside its client area (pixels); fixed so the small window looks the same
// everywhere. The GUI tests click them.
#pragma once

namespace quorben::app {

struct ModeWindowLayout {
    static constexpr int kWidth = 235;
    static constexpr int kHeight = 220;
    static constexpr int kLabelX = 12;
    static constexpr int kChoiceX = 95;
    static constexpr int kChoiceWidth = 125;
    static constexpr int kFirstRowY = 15;
    static constexpr int kRowStep = 40;
    static constexpr int kRowHeight = 30;
    static constexpr int kOkX = 75;
    static constexpr int kOkY = 135;
    static constexpr int kOkWidth = 80;
    static constexpr int kOkHeight = 32;
};

} // namespace quorben::app
