/*
 * Replays sequences of row choices on a fresh ModeSelection and compares the chip, work mode and
 * load mode it hands over at the end. An empty sequence shows the defaults.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mode_selection.h"

using quorben::app::ModeSelection;

TEST(ModeSelection, WhatOkHandsOver) {
    struct Step {
        int row; // 0 chip, 1 work mode, 2 load mode
        int index;
    };
    // The load choice is remembered but handed over only while the chip enables it. In the third
    // case USB is chosen and chip 5 follows, which has no load mode, so the result is "uart".
    // Index 10 is still a chip, while -1 and 11 leave the earlier choice in place.
    const struct {
        std::vector<Step> steps;
        bool load_enabled;
        const char* chip;
        const char* work;
        const char* load;
    } cases[] = {
        {{}, false, "ZAN7100", "develop", "uart"},
        {{{0, 10}, {1, 1}, {2, 1}}, true, "ZAN50R4", "factory", "usb"},
        {{{0, 2}, {2, 1}, {0, 5}}, false, "ZAN50R1", "develop", "uart"},
        {{{2, 1}, {0, 9}}, true, "ZAN50R51", "develop", "usb"}, // USB chosen while disabled, kept for a USB chip
        {{{0, 1}, {2, 1}}, false, "ZAN50", "develop", "uart"},
        {{{0, 3}, {0, -1}, {0, 11}, {1, 2}}, true, "ZAN50R2", "develop", "uart"}, // no selection changes nothing
    };
    for (const auto& c : cases) {
        ModeSelection s;
        for (const Step& step : c.steps) {
            if (step.row == 0)
                s.select_chip(step.index);
            else if (step.row == 1)
                s.select_work_mode(step.index);
            else
                s.select_download_mode(step.index);
        }
        SCOPED_TRACE(c.chip);
        EXPECT_EQ(s.load_mode_enabled(), c.load_enabled);
        EXPECT_EQ(s.chip_model(), c.chip);
        EXPECT_EQ(s.work_mode_value(), c.work);
        EXPECT_EQ(s.load_mode_value(), c.load);
    }
}
