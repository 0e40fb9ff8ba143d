// The box "SPIFlashConfig": the SPI speed, SPI mode and DoNotChgBin settings
// (shown, never edited: the settings file is where they change), the
// settings lock, the CombineBin button and the "DetectedInfo" field that the
// first port fills with the flash and crystal it found.
#pragma once

#include "config/my_logger.h"
#include "workspace/flash_settings.h"
#include "workspace/gui/panel_context.h"

#include <wx/panel.h>

#include <string>
#include <vector>

class wxButton;
class wxCheckBox;
class wxRadioBox;
class wxTextCtrl;

namespace quorben::workspace::gui {

class ImageListPanel;
class LockPanel;

class FlashSettingsPanel : public wxPanel {
public:
    FlashSettingsPanel(wxWindow* parent, const PanelContext& ctx, ImageListPanel& images);

    // The settings in effect (a stored value without a table entry is
    // replaced by its default here; see docs/settings.md).
    workspace::FlashSettings settings() const { return settings_; }
    // Writes SPICFGDIS, SPISPEED and SPIMODE. Values in the file that had no
    // table entry are left there as they stand.
    void save_settings();

    // The "DetectedInfo" field; the first port's panel writes into it.
    void set_detected_info(const wxString& text);

    bool locked() const;

private:
    void build();
    void lock();
    void release();
    void on_combine();

    PanelContext ctx_;
    ImageListPanel& images_;
    config::Logger log_;
    workspace::FlashSettings settings_;
    std::vector<std::string> notes_; // corrections made to the stored values
    wxRadioBox* speed_ = nullptr;
    wxRadioBox* mode_ = nullptr;
    wxCheckBox* raw_ = nullptr;
    wxButton* combine_ = nullptr;
    wxButton* default_ = nullptr;
    wxTextCtrl* detected_ = nullptr;
    LockPanel* lock_ = nullptr;
};

} // namespace quorben::workspace::gui
