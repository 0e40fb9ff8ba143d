// The settings lock of the factory page: the check box "LockSettings" and
// the password window. Locking disables the image list and CombineBin;
// releasing needs a confirmation and, when one is configured, the password.
// The box is ticked exactly while the settings are locked: a release that is
// cancelled or refused ticks it again.
// The development pages show the box unticked and disabled.
#pragma once

#include "config/my_logger.h"
#include "workspace/gui/panel_context.h"
#include "workspace/settings_lock.h"

#include <wx/dialog.h>
#include <wx/panel.h>

#include <functional>

class wxCheckBox;
class wxTextCtrl;

namespace quorben::workspace::gui {

// The modal window "password": a label, a masked field, "confirm" and
// "Cancel". Runs the success action and closes on the right password; says
// what is wrong and stays open otherwise. "Cancel", Escape or its frame close
// it and run nothing.
class PasswordDialog : public wxDialog {
public:
    PasswordDialog(wxWindow* parent, std::string digest, std::function<void()> on_success);

private:
    void on_confirm();

    std::string digest_;
    std::function<void()> on_success_;
    wxTextCtrl* field_ = nullptr;
};

class LockPanel : public wxPanel {
public:
    // `lock` and `release` change the governed controls (the flash settings
    // panel passes them). The factory page starts locked.
    LockPanel(wxWindow* parent, const PanelContext& ctx, std::function<void()> lock, std::function<void()> release);

    bool locked() const { return locked_; }

private:
    void on_toggle();
    void apply_lock();
    void apply_release();

    PanelContext ctx_;
    config::Logger log_;
    std::function<void()> lock_;
    std::function<void()> release_;
    workspace::LockPassword password_;
    wxCheckBox* box_ = nullptr;
    bool locked_ = false;
};

} // namespace quorben::workspace::gui
