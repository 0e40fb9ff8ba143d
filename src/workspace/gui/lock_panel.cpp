/*
 * Shows the settings lock as a check box and guards its release with a question and, if one is
 * configured, a modal password window. on_toggle() asks first. PasswordDialog then checks the
 * entry against the stored digest and, on a match, runs the callback that leads to
 * apply_release(). The flag locked_ is the state that counts: apply_lock() and apply_release()
 * change it, and the box is set from it once the windows have closed. On the factory page the
 * constructor loads the password before it locks.
 */
#include "workspace/gui/lock_panel.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace quorben::workspace::gui {

namespace {
constexpr const char* kEmptyPassword = "Please enter the password.";
constexpr const char* kFieldLabel = "Password to unlock the settings:";
constexpr const char* kUnreadableDigest =
    "The stored password cannot be read.\nWrite a new password into LOCK_SETTING_PASSWORD of section LOCK "
    "in the page's settings file; it is replaced by its digest at the next start.";
} // namespace

PasswordDialog::PasswordDialog(wxWindow* parent, std::string digest, std::function<void()> on_success)
    : wxDialog(parent, wxID_ANY, "password", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      digest_(std::move(digest)),
      on_success_(std::move(on_success)) {
    SetName("password_dialog");
    // Without wxTE_PROCESS_ENTER the field would send no wxEVT_TEXT_ENTER, and Enter would not
    // reach on_confirm().
    field_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(140, -1),
                            wxTE_PASSWORD | wxTE_PROCESS_ENTER);
    field_->SetName("password_field");
    auto* label = new wxStaticText(this, wxID_ANY, kFieldLabel);
    label->SetName("password_label");
    // wxID_ANY brings no built-in closing, so a press ends the window only where on_confirm()
    // calls EndModal().
    auto* confirm = new wxButton(this, wxID_ANY, "confirm");
    confirm->SetName("password_confirm");
    // wxID_CANCEL: the button, Escape and the frame all close the window without the action.
    auto* cancel = new wxButton(this, wxID_CANCEL, "Cancel");
    cancel->SetName("password_cancel");
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(field_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    row->Add(confirm, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    row->Add(cancel, 0, wxALIGN_CENTER_VERTICAL);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(label, 0, wxLEFT | wxRIGHT | wxTOP, 20);
    outer->Add(row, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM | wxTOP, 20);
    SetSizerAndFit(outer);
    SetMinClientSize(wxSize(250, -1));
    confirm->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_confirm(); });
    field_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { on_confirm(); });
    field_->SetFocus();
}

// Serves both the button and Enter. Only a match returns early; the other results show their
// message, fall out of the switch and put the focus back in the field for another try.
void PasswordDialog::on_confirm() {
    const wxString entered = field_->GetValue();
    switch (check_password(digest_, entered.utf8_string())) {
        case PasswordCheck::Match:
            field_->Clear();
            // Runs before EndModal(), so the release has already happened when ShowModal()
            // returns. LockPanel::on_toggle() relies on this when it then reads locked_.
            if (on_success_) on_success_();
            EndModal(wxID_OK);
            return;
        case PasswordCheck::Mismatch:
            field_->Clear();
            wxMessageBox("wrong password", "message", wxOK, this);
            break;
        case PasswordCheck::Empty:
            wxMessageBox(kEmptyPassword, "message", wxOK, this);
            break;
        case PasswordCheck::Unreadable:
            field_->Clear();
            wxMessageBox(kUnreadableDigest, "message", wxOK | wxICON_ERROR, this);
            break;
    }
    field_->SetFocus();
}

LockPanel::LockPanel(wxWindow* parent, const PanelContext& ctx, std::function<void()> lock,
                     std::function<void()> release)
    : wxPanel(parent, wxID_ANY),
      ctx_(ctx),
      log_(config::logger_init("lockPanel_" + ctx.chip + "_" + ctx.name, ctx.chip, ctx.name)),
      lock_(std::move(lock)),
      release_(std::move(release)) {
    SetName("lock_panel");
    auto* outer = new wxStaticBoxSizer(wxVERTICAL, this, wxString());
    box_ = new wxCheckBox(outer->GetStaticBox(), wxID_ANY, "LockSettings");
    box_->SetName("lock_button");
    outer->Add(box_, 0, wxALL, 4);
    SetSizer(outer);
    box_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { on_toggle(); });

    // Development pages return before a password is loaded: neither callback runs and locked_
    // keeps its initial false.
    if (!ctx_.factory) {
        box_->SetValue(false);
        box_->Disable();
        return;
    }
    try {
        password_ = load_lock_password(ctx_.chip, ctx_.name);
    } catch (const std::exception& e) {
        // Without a digest no entry can match: the lock stays closed.
        QB_LOG_ERROR(log_, "the lock password cannot be prepared: {}", e.what());
        password_ = {};
        password_.digest = std::string(kPasswordDigestMarker);
        password_.readable = false;
    }
    if (password_.converted && !password_.save_failed)
        QB_LOG_INFO(log_, "the lock password found in plain text was replaced by its digest");
    if (password_.save_failed)
        QB_LOG_ERROR(log_, "the lock password's digest could not be written; the settings file still holds the "
                           "password in plain text");
    if (!password_.readable)
        QB_LOG_ERROR(log_, "LOCK_SETTING_PASSWORD holds a damaged digest; the settings cannot be unlocked");
    // SetValue() sends no wxEVT_CHECKBOX, so on_toggle() does not run and the lock has to be
    // applied by the call below. That call runs the lock callback inside this constructor, so the
    // controls it governs must exist by then.
    box_->SetValue(true);
    apply_lock();
}

// The flag changes before the callback runs, so a callback that asks locked() gets the new state.
// An empty callback is skipped.
void LockPanel::apply_lock() {
    locked_ = true;
    if (lock_) lock_();
}

void LockPanel::apply_release() {
    locked_ = false;
    if (release_) release_();
}

// The box has already flipped when this runs, so its value is what the user wants, not what holds.
// Ticking locks at once; unticking has to pass the question first.
void LockPanel::on_toggle() {
    if (box_->GetValue()) {
        QB_LOG_INFO(log_, "LOCK SETTINGS");
        apply_lock();
        return;
    }
    wxMessageDialog ask(this, "unlock UI?", "confirm", wxOK | wxCANCEL);
    if (ask.ShowModal() == wxID_OK) {
        if (!password_.configured()) {
            apply_release();
        } else {
            // The window's result is not needed: the callback has set locked_ to false on a match,
            // and on any other way out it is still true.
            PasswordDialog dialog(this, password_.digest, [this] { apply_release(); });
            dialog.ShowModal();
        }
    }
    // The box tells what holds: ticked again after a cancelled question, a
    // closed or cancelled password window.
    box_->SetValue(locked_);
}

} // namespace quorben::workspace::gui
