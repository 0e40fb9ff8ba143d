// Background colours of the image list's fields, the only validation display.
#pragma once

#include "workspace/image_list.h"

#include <wx/colour.h>

namespace quorben::workspace::gui {

// Windows draws the valid colour opaque whatever its alpha; GTK would blend
// an alpha of 10 into near-white, so there the green is drawn opaque as well.
#ifdef __WXMSW__
inline const wxColour kValidColour(10, 255, 10, 10);
#else
inline const wxColour kValidColour(10, 255, 10, 255);
#endif
inline const wxColour kInvalidColour(255, 50, 50, 255);
inline const wxColour kBlankColour(255, 255, 255, 255);

// The colour of a status, or nothing when the field keeps its colour.
inline const wxColour* colour_of(FieldStatus status) {
    switch (status) {
        case FieldStatus::Valid:
            return &kValidColour;
        case FieldStatus::Invalid:
            return &kInvalidColour;
        case FieldStatus::Blank:
            return &kBlankColour;
        case FieldStatus::Unchanged:
            break;
    }
    return nullptr;
}

} // namespace quorben::workspace::gui
