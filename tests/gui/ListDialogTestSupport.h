#pragma once

#include "GuiTestSupport.h"

#include "core/ThreadEventBus.h"

#include <wx/stattext.h>
#include <wx/textdlg.h>
#include <wx/xrc/xmlres.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace guitest {

// Keeps every event of the given ids that the dialogs post, and keeps them from the
// controller's own handlers (so a posted message box is recorded, not shown).
class EventRecorder {
public:
    explicit EventRecorder(std::initializer_list<int> ids)
    {
        for (int id : ids) bindings_.bind(id, &EventRecorder::onEvent, this);
    }

    // The payloads of class T of the events with the id, in order of posting.
    template <class T>
    std::vector<T> payloads(int id) const
    {
        std::vector<T> found;
        for (const auto& event : events_) {
            T payload;
            if (event->GetId() == id && ThreadEventBus::holds<T>(*event) && ThreadEventBus::takePayload(*event, payload))
                found.push_back(payload);
        }
        return found;
    }
    size_t count(int id) const
    {
        size_t n = 0;
        for (const auto& event : events_) n += event->GetId() == id;
        return n;
    }
    size_t total() const { return events_.size(); }
    void clear() { events_.clear(); }

private:
    void onEvent(wxThreadEvent& event) { events_.emplace_back(static_cast<wxThreadEvent*>(event.Clone())); }

    ThreadEventBindings bindings_;
    std::vector<std::unique_ptr<wxThreadEvent>> events_;
};

// Answers the modal dialogs without showing them: a text prompt gets the next typed text
// (or keeps its initial text when none is queued) and OK; any other dialog goes to onDialog,
// whose answer is its result.
class ScriptedDialogs : public wxModalDialogHook {
public:
    struct Prompt {
        wxString caption, message, initial;
    };

    ScriptedDialogs() { Register(); }
    ~ScriptedDialogs() override { Unregister(); }

    std::deque<wxString> typed;
    std::vector<Prompt> prompts;
    std::vector<wxString> dialogTitles;
    std::function<int(wxDialog*)> onDialog;

protected:
    int Enter(wxDialog* dialog) override
    {
        if (auto* prompt = dynamic_cast<wxTextEntryDialog*>(dialog)) {
            prompts.push_back({prompt->GetTitle(), staticTexts(prompt), prompt->GetValue()});
            if (!typed.empty()) {
                prompt->SetValue(typed.front());
                typed.pop_front();
            }
            return wxID_OK;
        }
        dialogTitles.push_back(dialog->GetTitle());
        return onDialog ? onDialog(dialog) : wxID_OK;
    }
    void Exit(wxDialog*) override {}

private:
    // The texts of the window's static labels, one per line (a prompt shows its message so).
    static wxString staticTexts(wxWindow* window)
    {
        wxString texts;
        for (wxWindow* child : window->GetChildren()) {
            if (auto* label = dynamic_cast<wxStaticText*>(child))
                texts += (texts.empty() ? "" : "\n") + label->GetLabel();
            const wxString inner = staticTexts(child);
            if (!inner.empty()) texts += (texts.empty() ? "" : "\n") + inner;
        }
        return texts;
    }
};

// Clicks a button of a dialog loaded from the layout.
inline void clickButton(wxWindow* dialog, const char* name)
{
    wxWindow* button = dialog->FindWindow(wxXmlResource::GetXRCID(name));
    ASSERT_NE(button, nullptr) << name;
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

}  // namespace guitest
