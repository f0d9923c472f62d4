#pragma once

#include "GuiTestSupport.h"

#include <wx/textctrl.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/modalhook.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include <functional>
#include <memory>

namespace guitest {

// Answers every modal dialog through a test's function, which may look at the dialog and
// fill its fields before answering, without the dialog showing.
class DialogDriver : public wxModalDialogHook {
public:
    explicit DialogDriver(std::function<int(wxDialog*)> answer) : answer_(std::move(answer)) { Register(); }
    ~DialogDriver() override { Unregister(); }

    int entered = 0;

protected:
    int Enter(wxDialog* dialog) override
    {
        ++entered;
        return answer_(dialog);
    }
    void Exit(wxDialog*) override {}

private:
    std::function<int(wxDialog*)> answer_;
};

// Text prompts answer with the next of these texts (with OK), every other dialog with OK.
class PromptAnswers : public DialogDriver {
public:
    PromptAnswers()
        : DialogDriver([this](wxDialog* dialog) {
              if (auto* prompt = dynamic_cast<wxTextEntryDialog*>(dialog)) {
                  initials.push_back(prompt->GetValue());
                  if (!texts.empty()) {
                      prompt->SetValue(texts.front());
                      texts.erase(texts.begin());
                  }
              } else if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
                  messages.push_back(box->GetMessage());
              }
              return wxID_OK;
          })
    {
    }

    std::vector<wxString> texts;     // what the next prompts are answered with
    std::vector<wxString> initials;  // the initial texts of the prompts shown
    std::vector<wxString> messages;  // the texts of the message boxes shown
};

// Ends the active modal loop after a long while, for a dialog's run that would otherwise
// never end: a test then sees a failure instead of hanging.
class RunWatchdog : public wxTimer {
public:
    explicit RunWatchdog(bool& rescued) : rescued_(rescued) { StartOnce(30000); }
    void Notify() override
    {
        rescued_ = true;
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->Exit(wxID_ABORT);
    }

private:
    bool& rescued_;
};

// Runs a dialog for real (run), opens a prompt over it from inside its modal loop (open),
// and, while the prompt runs, lets goAway say that the dialog's server or device went (as
// the connection's thread would). A run the dialog never ends is ended by a watchdog after
// a long while, so a test sees it instead of hanging.
struct PromptOverAnEndingDialog {
    bool promptShown = false;
    bool promptOpenAfterTheEnd = false;  // the prompt still ran once the dialog had ended
    bool rescued = false;                // the dialog's run was left running: the watchdog ended it
    int runCode = 0;

    // The prompt closed with the dialog, whose run ended as it does when its server goes.
    void expectClosedWithTheDialog() const
    {
        EXPECT_TRUE(promptShown);
        EXPECT_FALSE(rescued) << "the dialog's run did not end";
        EXPECT_FALSE(promptOpenAfterTheEnd);
        EXPECT_EQ(runCode, wxID_OK);
    }
};

inline PromptOverAnEndingDialog runPromptOverAnEndingDialog(const std::function<int()>& run,
                                                            const std::function<void()>& open,
                                                            const std::function<void()>& goAway)
{
    PromptOverAnEndingDialog seen;
    class Hook : public wxModalDialogHook {
    public:
        Hook(PromptOverAnEndingDialog& seen, const std::function<void()>& open, const std::function<void()>& goAway)
            : seen_(seen), open_(open), goAway_(goAway)
        {
            Register();
        }
        ~Hook() override { Unregister(); }

    protected:
        int Enter(wxDialog* dialog) override
        {
            if (dynamic_cast<wxTextEntryDialog*>(dialog) == nullptr) {
                dialog->CallAfter([this] { open_(); });
                return wxID_NONE;
            }
            seen_.promptShown = true;
            dialog->CallAfter([this, dialog] {
                goAway_();
                wxTheApp->ProcessPendingEvents();
                seen_.promptOpenAfterTheEnd = dialog->IsModal();
                if (dialog->IsModal()) dialog->EndModal(wxID_OK);  // the user presses OK after all
            });
            return wxID_NONE;
        }
        void Exit(wxDialog*) override {}

    private:
        PromptOverAnEndingDialog& seen_;
        const std::function<void()>& open_;
        const std::function<void()>& goAway_;
    } hook(seen, open, goAway);
    RunWatchdog watchdog(seen.rescued);
    seen.runCode = run();
    watchdog.Stop();
    return seen;
}

// Runs a dialog for real (run) and, once its modal loop runs, lets goAway say that the
// dialog's server went (as the connection's thread would). A run the dialog does not end by
// itself is ended by a watchdog after a long while: `rescued` then says so.
struct DialogRunWhileItsServerGoes {
    bool rescued = false;
    int runCode = 0;
};

inline DialogRunWhileItsServerGoes runDialogWhileItsServerGoes(const std::function<int()>& run,
                                                               const std::function<void()>& goAway)
{
    DialogRunWhileItsServerGoes seen;
    class Hook : public wxModalDialogHook {
    public:
        explicit Hook(const std::function<void()>& goAway) : goAway_(goAway) { Register(); }
        ~Hook() override { Unregister(); }

    protected:
        int Enter(wxDialog* dialog) override
        {
            if (entered_++ == 0) dialog->CallAfter([this] { goAway_(); });
            return wxID_NONE;
        }
        void Exit(wxDialog*) override {}

    private:
        const std::function<void()>& goAway_;
        int entered_ = 0;
    } hook(goAway);
    RunWatchdog watchdog(seen.rescued);
    seen.runCode = run();
    watchdog.Stop();
    return seen;
}

// Records the thread events of the given ids, in order, and passes them on.
class PostRecorder {
public:
    explicit PostRecorder(std::initializer_list<int> ids)
    {
        for (int id : ids) bindings_.bind(id, &PostRecorder::onEvent, this);
    }

    std::vector<std::unique_ptr<wxThreadEvent>> events;

    std::vector<int> ids() const
    {
        std::vector<int> out;
        for (const auto& event : events) out.push_back(event->GetId());
        return out;
    }
    template <class T>
    T payload(size_t index) const
    {
        T out;
        EXPECT_TRUE(ThreadEventBus::takePayload(*events.at(index), out));
        return out;
    }

private:
    void onEvent(wxThreadEvent& event)
    {
        event.Skip();
        events.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
    }

    ThreadEventBindings bindings_;
};

template <class T>
T* control(wxWindow* dialog, const char* name)
{
    return dynamic_cast<T*>(dialog->FindWindow(XRCID(name)));
}

inline wxString textOf(wxWindow* dialog, const char* name)
{
    if (auto* text = control<wxTextCtrl>(dialog, name)) return text->GetValue();
    ADD_FAILURE() << "no text field " << name;
    return wxString();
}

inline bool shown(wxWindow* dialog, const char* name)
{
    wxWindow* window = dialog->FindWindow(XRCID(name));
    EXPECT_NE(window, nullptr) << name;
    return window != nullptr && window->IsShown();
}

inline ConnectionEvent server(uint16_t id, uint8_t major, uint8_t minor, uint8_t revision)
{
    ConnectionEvent event = connection(id, 3, "hub1");
    event.serverMajor = major;
    event.serverMinor = minor;
    event.serverRevision = revision;
    event.host = "hub1.example";
    event.port = 7575;
    event.connectedTime = wxGetLocalTime() - 41;
    return event;
}

}  // namespace guitest
