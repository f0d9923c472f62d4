#pragma once

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "gui/GUIController.h"
#include "gui/GUIFrame.h"
#include "support/EventLoopRunner.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/treectrl.h>

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <vector>

namespace guitest {

// Settings in memory: what a test sets is what the controller reads, and what it writes
// stays here.
class SettingsApplication : public Application {
public:
    std::map<wxString, wxString> values;

    void set(const wxString& key, const wxString& value) { values[key.Lower()] = value; }
    bool has(const wxString& key) const { return values.count(key.Lower()) != 0; }
    wxString get(const wxString& key) const { return has(key) ? values.at(key.Lower()) : wxString(); }

    std::set<wxString> refused;  // keys (in lower case) whose writes fail, as a peer without the right sees

    bool configWriteString(const wxString& key, const wxString& value) override
    {
        if (refused.count(key.Lower()) != 0) return false;
        set(key, value);
        return true;
    }
    bool configWriteBool(const wxString& key, bool value) override { return configWriteString(key, value ? "1" : "0"); }
    bool configWriteInt(const wxString& key, long value, bool) override
    {
        return configWriteString(key, wxString::Format("%ld", value));
    }
    bool configReadString(const wxString& key, wxString& value) const override
    {
        if (!has(key)) return false;
        value = get(key);
        return true;
    }
    bool configReadString(const wxString& key, wxString& value, const wxString& fallback) const override
    {
        if (configReadString(key, value)) return true;
        value = fallback;
        return false;
    }
    wxString configReadString(const wxString& key, const wxString& fallback) const override
    {
        return has(key) ? get(key) : fallback;
    }
    bool configReadLong(const wxString& key, long& value, long fallback) const override
    {
        if (has(key) && get(key).ToLong(&value)) return true;
        value = fallback;
        return false;
    }
    long configReadLong(const wxString& key, long fallback) const override
    {
        long value = fallback;
        configReadLong(key, value, fallback);
        return value;
    }
    int configReadInt(const wxString& key, int fallback) const override { return int(configReadLong(key, fallback)); }
    bool configReadBool(const wxString& key, bool fallback) const override
    {
        long value = 0;
        return configReadLong(key, value, 0) ? value != 0 : fallback;
    }
    wxString getConnectionIPAsString(uint16_t) const override { return wxString(); }
    wxString getSSLPeerInfoString(uint16_t) const override { return wxString(); }
};

// Keeps the log lines of a test (instead of the framework's log window).
class LogRecorder : public wxLog {
public:
    LogRecorder() : previous_(wxLog::SetActiveTarget(this)) {}
    ~LogRecorder() override { wxLog::SetActiveTarget(previous_); }

    std::vector<wxString> lines;

protected:
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override { lines.push_back(message); }

private:
    wxLog* previous_;
};

// Answers every modal dialog without showing it, and records what it would have shown.
class DialogAnswerer : public wxModalDialogHook {
public:
    struct Shown {
        wxString caption;
        wxString message;
        long style = 0;
        wxString yesLabel, noLabel, cancelLabel;
    };

    explicit DialogAnswerer(int answer = wxID_OK) : answer(answer) { Register(); }
    ~DialogAnswerer() override { Unregister(); }

    int answer;
    std::vector<Shown> shown;

protected:
    int Enter(wxDialog* dialog) override
    {
        Shown record;
        record.caption = dialog->GetTitle();
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            record.caption = box->GetCaption();
            record.message = box->GetMessage();
            record.style = box->GetMessageDialogStyle();
            record.yesLabel = box->GetYesLabel();
            record.noLabel = box->GetNoLabel();
            record.cancelLabel = box->GetCancelLabel();
        }
        shown.push_back(record);
        return answer;
    }
    void Exit(wxDialog*) override {}
};

// Records the device requests that leave the controller.
class RequestRecorder {
public:
    struct Request {
        int id;
        uint32_t address;
        uint16_t connectionId;
    };

    RequestRecorder()
    {
        for (int id : {int(EVT_USE_DEVICE_REQUEST), int(EVT_STOP_USING_DEVICE_REQUEST), int(EVT_STOP_USING_DEVICE)})
            bindings_.bind(id, &RequestRecorder::onRequest, this);
    }

    std::vector<Request> requests;

private:
    void onRequest(wxThreadEvent& event)
    {
        QualifiedAddressPayload payload;
        if (ThreadEventBus::takePayload(event, payload))
            requests.push_back({event.GetId(), payload.address, payload.connectionId});
    }

    ThreadEventBindings bindings_;
};

inline bool operator==(const RequestRecorder::Request& a, const RequestRecorder::Request& b)
{
    return a.id == b.id && a.address == b.address && a.connectionId == b.connectionId;
}

inline void PrintTo(const RequestRecorder::Request& r, std::ostream* os)
{
    *os << "{" << r.id << ", " << r.address << ", " << r.connectionId << "}";
}

inline ConnectionEvent connection(uint16_t id, int state, const wxString& name, bool secure = false, bool error = false)
{
    ConnectionEvent event;
    event.connectionId = id;
    event.state = state;
    event.serverName = name;
    event.serverSerial = "SERIAL" + wxString::Format("%u", unsigned(id));
    event.secure = secure;
    event.error = error;
    event.uuid[0] = 0x42;
    return event;
}

// A present device of a single-configuration kind, not in use.
inline DeviceEvent device(uint16_t connectionId, uint32_t address, const wxString& product)
{
    DeviceEvent event;
    event.connectionId = connectionId;
    event.address = address;
    event.product = product;
    event.state = 1;
    event.numConfigurations = 1;
    event.connectionUUID[0] = 0x42;
    return event;
}

inline DeviceEvent usedHere(DeviceEvent event)
{
    event.state = 3;
    event.boundConnectionUUID = event.connectionUUID;
    event.clientId = "me (Me Myself)";
    return event;
}

inline DeviceEvent usedElsewhere(DeviceEvent event, const wxString& clientId = "alice (Alice Smith)")
{
    event.state = 3;
    event.boundConnectionUUID = {};
    event.boundConnectionUUID[0] = 0x77;
    event.clientId = clientId;
    event.boundConnectionIp = {192, 168, 1, 5};
    return event;
}

// A controller over fresh settings, in English.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CurrentLanguage = "EN-US";
        configure(settings);
        controller = std::make_unique<GUIController>(logPath, &settings, admin);
    }
    void TearDown() override
    {
        if (controller) controller->shutdown();
        controller.reset();
        drainEventLoop();
        wxTheApp->ProcessIdle();  // the frames go
    }
    // Settings for the controller to start with.
    virtual void configure(SettingsApplication&) {}

    template <class T>
    void post(int id, const T& payload)
    {
        ThreadEventBus::postPayload(id, payload);
        drainEventLoop();
    }

    wxTreeCtrl* tree() const { return controller->tree(); }
    wxTreeItemId root() const { return tree()->GetRootItem(); }

    std::vector<wxTreeItemId> children(const wxTreeItemId& parent) const
    {
        std::vector<wxTreeItemId> items;
        wxTreeItemIdValue cookie;
        for (wxTreeItemId item = tree()->GetFirstChild(parent, cookie); item.IsOk();
             item = tree()->GetNextChild(parent, cookie))
            items.push_back(item);
        return items;
    }
    std::vector<wxString> labels(const wxTreeItemId& parent) const
    {
        std::vector<wxString> texts;
        for (const wxTreeItemId& item : children(parent)) texts.push_back(tree()->GetItemText(item));
        return texts;
    }
    // The one child whose label begins with text (invalid when none).
    wxTreeItemId child(const wxTreeItemId& parent, const wxString& text) const
    {
        for (const wxTreeItemId& item : children(parent))
            if (tree()->GetItemText(item).StartsWith(text)) return item;
        return wxTreeItemId();
    }

    SettingsApplication settings;
    wxString logPath;
    bool admin = false;
    std::unique_ptr<GUIController> controller;
};

// Does what it is given in the nested loop of the first modal dialog shown while this lives,
// as an exit over the pipe comes there. A dialog that is still up long after is ended, so
// that the test ends.
class OnFirstModalRun : public wxModalDialogHook {
public:
    explicit OnFirstModalRun(std::function<void()> action) : action_(std::move(action)) { Register(); }
    ~OnFirstModalRun() override { Unregister(); }
    bool fellBack = false;
    int dialogs = 0;  // the modal dialogs shown while this lived

protected:
    int Enter(wxDialog* dialog) override
    {
        if (dialogs++ > 0) return wxID_NONE;
        dialog->CallAfter(action_);
        timer_.Bind(wxEVT_TIMER, [this, dialog](wxTimerEvent&) {
            fellBack = dialog->IsModal();
            if (fellBack) dialog->EndModal(wxID_CANCEL);
        });
        timer_.StartOnce(30000);
        return wxID_NONE;
    }
    void Exit(wxDialog*) override { timer_.Stop(); }

private:
    std::function<void()> action_;
    wxTimer timer_;
};

// The client's exit (the pipe's EXIT, the tray's Exit) as it comes in the nested loop of the
// first modal dialog shown while this lives: once the dialog is up, the exit sequence asks
// the controller whether to wait (twice, as a second exit request would).
class ExitInModalRun : public OnFirstModalRun {
public:
    explicit ExitInModalRun(GUIController& controller)
        : OnFirstModalRun([this, &controller] {
              held = controller.holdShutdown();
              heldAgain = controller.holdShutdown();
          })
    {
    }
    bool held = false, heldAgain = false;
};

}  // namespace guitest
