#include "engine/write_plan.h"

#include <algorithm>

namespace quorben::engine {

WritePlan plan_writes(std::span<const PlannedImage> images, std::uint32_t sector_size) {
    // The index of the lowest image written, images.size() for none.
    const std::size_t none = images.size();
    std::size_t lowest = none;
    for (std::size_t i = 0; i < images.size(); ++i)
        if (!images[i].in_place && images[i].size > 0 && (lowest == none || images[i].offset < images[lowest].offset))
            lowest = i;
    // An image off the sector grid shares its first sector with the bytes
    // before it: erasing that sector ahead would lose them.
    if (lowest != none && (sector_size == 0 || images[lowest].offset % sector_size != 0)) lowest = none;

    WritePlan plan;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const PlannedImage& img = images[i];
        if (img.in_place) continue;
        if (i == lowest) {
            const std::uint64_t head = std::min<std::uint64_t>(sector_size, img.size);
            plan.held_back = WritePiece{i, 0, head};
            if (img.size > head) plan.pieces.push_back(WritePiece{i, head, img.size - head});
        } else {
            plan.pieces.push_back(WritePiece{i, 0, img.size});
        }
    }
    return plan;
}

} // namespace quorben::engine
