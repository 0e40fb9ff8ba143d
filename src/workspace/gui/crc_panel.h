// The factory page's box "CRC check": "CRC32 cal" shows one CRC-32 over the
// checked image list's files and offsets (workspace/crc_sum.h).
#pragma once

#include "config/my_logger.h"
#include "workspace/gui/panel_context.h"

#include <wx/panel.h>

class wxTextCtrl;

namespace quorben::workspace::gui {

class ImageListPanel;

class CrcPanel : public wxPanel {
public:
    CrcPanel(wxWindow* parent, const PanelContext& ctx, ImageListPanel& images);

private:
    void on_calculate();

    PanelContext ctx_;
    ImageListPanel& images_;
    config::Logger log_;
    wxTextCtrl* value_ = nullptr;
};

} // namespace quorben::workspace::gui
