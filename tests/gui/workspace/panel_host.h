// The workspace panels in a real top-level window on the test run's X
// display, inside the test process: widgets are found by their wx names and
// driven through the same events the toolkit sends (text, focus lost,
// toggles, presses). Message boxes are answered by a modal hook that keeps
// their texts; other modal windows (the password window) are shown for real
// and driven by a script that runs inside their own event loop.
#pragma once

#include "workspace/gui/crc_panel.h"
#include "workspace/gui/flash_settings_panel.h"
#include "workspace/gui/image_list_panel.h"
#include "workspace/gui/panel_context.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorben::test {

// Lets every pending event of the toolkit run (layout, paint, CallAfter).
inline void pump() {
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
    }
}

template <typename T>
T& widget(wxWindow* root, const std::string& name) {
    wxWindow* w = wxWindow::FindWindowByName(name, root);
    if (w == nullptr) throw std::runtime_error("no widget named " + name);
    auto* typed = dynamic_cast<T*>(w);
    if (typed == nullptr) throw std::runtime_error("widget " + name + " has another type");
    return *typed;
}

inline void type_into(wxTextCtrl& field, const std::string& text) {
    field.SetFocus();
    field.SetValue(wxString::FromUTF8(text));
    wxFocusEvent lost(wxEVT_KILL_FOCUS, field.GetId());
    lost.SetEventObject(&field);
    field.GetEventHandler()->ProcessEvent(lost);
}

inline void toggle(wxCheckBox& box, bool value) {
    box.SetValue(value);
    wxCommandEvent e(wxEVT_CHECKBOX, box.GetId());
    e.SetEventObject(&box);
    e.SetInt(value ? 1 : 0);
    box.ProcessWindowEvent(e);
}

inline void press(wxButton& button) {
    wxCommandEvent e(wxEVT_BUTTON, button.GetId());
    e.SetEventObject(&button);
    button.ProcessWindowEvent(e);
}

inline std::string text(const wxTextCtrl& field) { return field.GetValue().utf8_string(); }

// Answers message boxes from a queue (OK when it is empty) and keeps their
// texts; hands other dialogs to a script run inside their modal loop.
class ModalScript final : public wxModalDialogHook {
public:
    struct Box {
        std::string message;
        std::string caption;
    };

    ModalScript() { Register(); }
    ~ModalScript() override { Unregister(); }
    ModalScript(const ModalScript&) = delete;
    ModalScript& operator=(const ModalScript&) = delete;

    std::vector<Box> boxes;
    std::deque<int> answers;                     // replies of the next boxes: wxID_OK, wxID_CANCEL
    std::function<void(wxDialog&)> other_dialog; // runs once the dialog's loop turns
    int other_dialogs = 0;

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            boxes.push_back({box->GetMessage().utf8_string(), box->GetTitle().utf8_string()});
            int answer = wxID_OK;
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
            return answer;
        }
        ++other_dialogs;
        if (other_dialog) dialog->CallAfter([this, dialog] { other_dialog(*dialog); });
        return wxID_NONE; // shown for real
    }
    void Exit(wxDialog*) override {}
};

// One page's panels in a frame: image list, flash settings and, for the
// factory page, the CRC box, in the order the page builds them.
class PanelHost {
public:
    explicit PanelHost(const workspace::gui::PanelContext& ctx) {
        frame_ = new wxFrame(nullptr, wxID_ANY, "workspace panels " + ctx.name);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        images = new workspace::gui::ImageListPanel(frame_, ctx);
        flash = new workspace::gui::FlashSettingsPanel(frame_, ctx, *images);
        sizer->Add(images, 1, wxEXPAND);
        sizer->Add(flash, 0, wxEXPAND);
        if (ctx.factory) {
            crc = new workspace::gui::CrcPanel(frame_, ctx, *images);
            sizer->Add(crc, 0, wxEXPAND);
        }
        frame_->SetSizerAndFit(sizer);
        frame_->Show();
        pump();
    }
    ~PanelHost() {
        frame_->Destroy();
        pump();
    }
    PanelHost(const PanelHost&) = delete;
    PanelHost& operator=(const PanelHost&) = delete;

    template <typename T>
    T& find(const std::string& name) {
        return widget<T>(frame_, name);
    }
    wxFrame& frame() { return *frame_; }

    workspace::gui::ImageListPanel* images = nullptr;
    workspace::gui::FlashSettingsPanel* flash = nullptr;
    workspace::gui::CrcPanel* crc = nullptr;

private:
    wxFrame* frame_ = nullptr;
};

} // namespace quorben::test
