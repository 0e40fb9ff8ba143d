// The write order: which first sector is held back to the end, and what is
// written before it.
#include "engine/write_plan.h"

#include <gtest/gtest.h>

namespace quorben::engine {
namespace {

// 4 KiB, the grid on which an image must start for its first sector to be held back.
constexpr std::uint32_t kSector = 0x1000;

struct Piece {
    std::size_t image;
    // Counted from the start of the image, not as a flash address: the application at 0x10000 is
    // written from start 0.
    std::uint64_t start, length;
    bool operator==(const Piece&) const = default;
};

// Copies the plan into a type that compares by value, so a whole list is checked at once, order
// included.
std::vector<Piece> pieces(const WritePlan& p) {
    std::vector<Piece> out;
    for (const WritePiece& w : p.pieces) out.push_back({w.image, w.start, w.length});
    return out;
}

// In the first case the image of 0x3000 bytes splits into a held head of 0x1000 and a rest of
// 0x2000 that starts at 0x1000. An image of 0x800 bytes has no rest, so it appears only as the
// held piece.
TEST(WritePlan, TheLowestWrittenImagesFirstSectorGoesLast) {
    struct Case {
        const char* what;
        std::vector<PlannedImage> images;
        std::vector<Piece> before;
        std::optional<Piece> held;
    } cases[] = {
        {"boot loader and application: the loader's head is held back",
         {{0x1000, 0x3000, false}, {0x10000, 0x8000, false}},
         {{0, 0x1000, 0x2000}, {1, 0, 0x8000}},
         Piece{0, 0, 0x1000}},
        {"a boot loader within one sector is written last as a whole",
         {{0x0, 0x800, false}, {0x10000, 0x8000, false}},
         {{1, 0, 0x8000}},
         Piece{0, 0, 0x800}},
        {"the boot loader already in place: the next written image's head is held",
         {{0x0, 0x3000, true}, {0x10000, 0x8000, false}},
         {{1, 0x1000, 0x7000}},
         Piece{1, 0, 0x1000}},
        {"the lowest image off the sector grid: nothing held, the order kept",
         {{0x800, 0x3000, false}, {0x10000, 0x8000, false}},
         {{0, 0, 0x3000}, {1, 0, 0x8000}},
         std::nullopt},
        {"every image in place: nothing to write", {{0x0, 0x3000, true}}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const WritePlan plan = plan_writes(c.images, kSector);
        EXPECT_EQ(pieces(plan), c.before);
        // Stops here on a mismatch, since the next step reads the held piece.
        ASSERT_EQ(plan.held_back.has_value(), c.held.has_value());
        if (c.held) {
            EXPECT_EQ((Piece{plan.held_back->image, plan.held_back->start, plan.held_back->length}), *c.held);
        }
    }
}

} // namespace
} // namespace quorben::engine
