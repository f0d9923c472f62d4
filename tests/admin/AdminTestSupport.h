#pragma once

#include "admin/AdminRequestPoster.h"
#include "admin/AdminRequests.h"
#include "admin/ServerAdminController.h"
#include "core/MessageBoxEvent.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"
#include "core/ThreadEventIds.h"
#include "script/ScriptEngine.h"
#include "support/EventLoopRunner.h"

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/xrc/xmlres.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace admintest {

inline std::string sourcePath(const std::string& relative)
{
    const char* source = std::getenv("QO_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/" + relative;
}

inline std::string scratchPath(const std::string& name)
{
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "/tmp") + "/" + name;
}

// The script's requests as the server would receive them.
class RequestRecorder : public AdminRequests {
public:
    std::vector<std::array<std::string, 3>> requests;
    std::vector<std::string> passwords;

    void remoteExec(const std::string& text1, const std::string& text2, const std::string& text3) override
    {
        requests.push_back({text1, text2, text3});
    }
    void setAdminPassword(const std::string& password) override { passwords.push_back(password); }
};

// The log lines of a test, with their levels.
class LogLines : public wxLog {
public:
    struct Line {
        wxLogLevel level;
        wxString text;
    };

    LogLines() : previous_(wxLog::SetActiveTarget(this)) {}
    ~LogLines() override { wxLog::SetActiveTarget(previous_); }

    std::vector<Line> lines;

    bool has(wxLogLevel level, const wxString& text) const
    {
        for (const Line& line : lines)
            if (line.level == level && line.text == text) return true;
        return false;
    }
    // The error lines that start with prefix.
    std::vector<wxString> errors(const wxString& prefix = wxString()) const
    {
        std::vector<wxString> out;
        for (const Line& line : lines)
            if (line.level == wxLOG_Error && line.text.StartsWith(prefix)) out.push_back(line.text);
        return out;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override
    {
        lines.push_back({level, message});
    }

private:
    wxLog* previous_;
};

// Answers every modal dialog through the test's function, without showing it.
class DialogDriver : public wxModalDialogHook {
public:
    explicit DialogDriver(std::function<int(wxDialog*)> answer) : answer_(std::move(answer)) { Register(); }
    ~DialogDriver() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override { return answer_(dialog); }
    void Exit(wxDialog*) override {}

private:
    std::function<int(wxDialog*)> answer_;
};

// The message boxes that the script posts for later.
class MessageBoxRecorder {
public:
    MessageBoxRecorder() { bindings_.bind(EVT_MESSAGE_BOX, &MessageBoxRecorder::onEvent, this); }

    std::vector<MessageBoxEvent> boxes;

private:
    void onEvent(wxThreadEvent& event)
    {
        MessageBoxEvent box;
        if (ThreadEventBus::takePayload(event, box)) boxes.push_back(box);
    }

    ThreadEventBindings bindings_;
};

// An administration run on a layout file: the layout loaded as the bundle's would be, the
// dialog made from it, the script run and the controls bound, as the run does before it
// shows the dialog.
class AdminRun {
public:
    // posting: the script's requests are encrypted and posted as the run sends them to the
    // server, instead of recorded.
    explicit AdminRun(const std::string& layout, const wxString& password = "s3cret!", bool posting = false)
        : layout_(layout), controller(nullptr, 7, password, posting ? static_cast<AdminRequests&>(poster) : requests)
    {
        static const bool handlers = (wxXmlResource::Get()->InitAllHandlers(), true);
        (void)handlers;
        loaded = wxXmlResource::Get()->Load(wxString::FromUTF8(layout_));
    }
    ~AdminRun() { wxXmlResource::Get()->Unload(wxString::FromUTF8(layout_)); }

    // Steps 8 to 11 of the run: dialog, script, bindings. False when one of them failed.
    bool start()
    {
        if (!loaded || !controller.loadDialog() || !controller.scriptDialogSetup()) return false;
        controller.bindControlEvents(ServerAdminController::findResourceNode("mainDialog"));
        return true;
    }

    // The value of a script text (the script's to_string of it), or "error: ..." on failure.
    std::string eval(const std::string& text)
    {
        std::string error, value;
        if (controller.engine() == nullptr) return "error: no engine";
        if (!controller.engine()->evaluate(text, error, &value)) return "error: " + error;
        return value;
    }

    wxDialog& dialog() { return controller.dialog(); }

    // What the dialog's control of that name sends when the user works it.
    void send(wxEventType type, const char* name, const wxString& text = wxString(), int value = 0)
    {
        wxWindow* window = dialog().FindWindow(XRCID(name));
        ASSERT_NE(window, nullptr) << name;
        wxCommandEvent event(type, window->GetId());
        event.SetEventObject(window);
        event.SetString(text);
        event.SetInt(value);
        window->GetEventHandler()->ProcessEvent(event);
    }

    RequestRecorder requests;
    AdminRequestPoster poster{controller};
    bool loaded = false;

private:
    std::string layout_;

public:
    ServerAdminController controller;
};

// A layout of a small dialog whose script is text (none when text is null).
inline std::string writeLayout(const std::string& name, const char* script)
{
    const std::string path = scratchPath(name);
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">\n"
           "  <object class=\"wxDialog\" name=\"mainDialog\">\n"
           "    <object class=\"wxBoxSizer\">\n"
           "      <object class=\"sizeritem\"><object class=\"wxButton\" name=\"okButton\"><label>OK</label></object></object>\n"
           "      <object class=\"sizeritem\"><object class=\"wxCheckBox\" name=\"optionCheck\"><label>Option</label></object></object>\n"
           "    </object>\n"
           "  </object>\n";
    if (script != nullptr) out << "  <object class=\"wxPanel\" name=\"script\"><![CDATA[" << script << "]]></object>\n";
    out << "</resource>\n";
    return path;
}

}  // namespace admintest
