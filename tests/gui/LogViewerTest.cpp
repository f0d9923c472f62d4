// The "System Messages" window: one line per record, popping up for warnings and errors,
// emptied only when the log target says it was cleared, copied to the clipboard.

#include "GuiTestSupport.h"
#include "WindowTestSupport.h"

#include "core/LogItemEvent.h"
#include "core/MessageBoxEvent.h"
#include "gui/LogViewer.h"

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/datetime.h>
#include <wx/textctrl.h>

namespace {

using guitest::ControllerTest;

LogItemEvent record(wxLogLevel level, const wxString& message, time_t when)
{
    LogItemEvent item;
    item.level = level;
    item.message = message;
    item.info.timestampMS = static_cast<wxLongLong_t>(when) * 1000;
    item.info.timestamp = when;
    return item;
}

wxString localStamp(time_t when)
{
    const wxDateTime t(when);
    return t.Format("%Y-%m-%d %H:%M:%S");
}

class LogViewerTest : public ControllerTest {
protected:
    CustomLogViewerController* viewer() const { return controller->logViewer(); }
    wxString text() const { return viewer()->text()->GetValue(); }
    bool shown() const { return viewer()->dialog()->IsShown(); }
};

TEST_F(LogViewerTest, TheWindowIsBuiltFromTheLayoutWithTranslatedLabelsAndStartsHidden)
{
    ASSERT_NE(viewer(), nullptr);
    wxDialog* dialog = viewer()->dialog();
    EXPECT_EQ(dialog->GetTitle(), "System Messages");
    EXPECT_EQ(guitest::find<wxButton>(dialog, "clearButton")->GetLabelText(), "Clear Log");
    EXPECT_EQ(guitest::find<wxButton>(dialog, "copyButton")->GetLabelText(), "Copy to Clipboard");
    EXPECT_EQ(guitest::find<wxButton>(dialog, "closeButton")->GetLabelText(), "Close");
    EXPECT_TRUE(viewer()->text()->IsMultiLine());
    EXPECT_FALSE(viewer()->text()->IsEditable());
    EXPECT_FALSE(shown());
    EXPECT_EQ(text(), "");
}

TEST_F(LogViewerTest, RecordsBecomeLinesWithTimeAndTagAndOnlyWarningsAndErrorsOpenTheWindow)
{
    const time_t when = 1715000000;
    struct Case {
        wxLogLevel level;
        const char* message;
        const char* tag;
        bool opens;
    } cases[] = {
        {wxLOG_Info, "found hub1", "INFO  :", false},
        {wxLOG_Debug, "", "INFO  :", false},  // an empty message still gives its line
        {wxLOG_Warning, "slow answer", "WARN  :", true},
        {wxLOG_Error, "bind refused", "ERROR :", true},
        {wxLOG_FatalError, "out of memory", "FATAL :", true},
    };
    wxString expected;
    for (const Case& c : cases) {
        viewer()->dialog()->Hide();
        post(EVT_LOG_ITEM, record(c.level, c.message, when));
        expected += localStamp(when) + " " + c.tag + c.message + "\n";
        EXPECT_EQ(text(), expected) << c.message;
        EXPECT_EQ(shown(), c.opens) << c.message;
    }
}

TEST_F(LogViewerTest, ClearAsksTheLogTargetAndEmptiesOnlyWhenItAnswers)
{
    std::vector<int> posted;
    ThreadEventBindings recorder;
    struct Spy {
        std::vector<int>* seen;
        void on(wxThreadEvent& e) { seen->push_back(e.GetId()); }
    } spy{&posted};
    recorder.bind(EVT_CLEAR_LOG, &Spy::on, &spy);

    post(EVT_LOG_ITEM, record(wxLOG_Info, "kept until cleared", 1715000000));
    guitest::click(viewer()->dialog(), "clearButton");
    drainEventLoop();
    EXPECT_EQ(posted, std::vector<int>{EVT_CLEAR_LOG});
    EXPECT_NE(text(), "") << "a target that does not answer leaves the text";
    ThreadEventBus::post(EVT_LOG_CLEARED);
    drainEventLoop();
    EXPECT_EQ(text(), "");
}

TEST_F(LogViewerTest, TheMenuRequestShowsTheWindowAndCloseOnlyHidesIt)
{
    post(EVT_LOG_ITEM, record(wxLOG_Info, "hello", 1715000000));
    showLogViewer(*controller);
    drainEventLoop();
    EXPECT_TRUE(shown());
    guitest::click(viewer()->dialog(), "closeButton");
    EXPECT_FALSE(shown());
    ThreadEventBus::post(EVT_SHOW_LOG_VIEWER);
    drainEventLoop();
    EXPECT_TRUE(shown());
    viewer()->dialog()->Close();  // the close box
    EXPECT_FALSE(shown());
    EXPECT_NE(text(), "") << "hiding keeps the records";
}

TEST_F(LogViewerTest, EscapeHidesTheWindowAsItsCloseButtonDoes)
{
    showLogViewer(*controller);
    drainEventLoop();
    ASSERT_TRUE(shown());
    // The keyboard is in the text when the window shows; a window without a cancel or OK
    // button is left open by the toolkit's own Escape handling.
    guitest::pressEscape(viewer()->text());
    drainEventLoop();
    EXPECT_FALSE(shown()) << "Escape left System Messages open";
}

TEST_F(LogViewerTest, CopyPutsTheWholeTextOnTheClipboardOrReportsABusyClipboard)
{
    post(EVT_LOG_ITEM, record(wxLOG_Info, "first", 1715000000));
    post(EVT_LOG_ITEM, record(wxLOG_Info, "second", 1715000001));
    guitest::click(viewer()->dialog(), "copyButton");
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject data;
    EXPECT_TRUE(wxTheClipboard->GetData(data));
    wxTheClipboard->Close();
    EXPECT_EQ(data.GetText(), text());

    std::vector<MessageBoxEvent> boxes;
    ThreadEventBindings recorder;
    struct Spy {
        std::vector<MessageBoxEvent>* seen;
        void on(wxThreadEvent& e)
        {
            MessageBoxEvent box;
            if (ThreadEventBus::takePayload(e, box)) seen->push_back(box);
        }
    } spy{&boxes};
    recorder.bind(EVT_MESSAGE_BOX, &Spy::on, &spy);
    const auto saved = CustomLogViewerController::clipboardWriter;
    wxString written;
    CustomLogViewerController::clipboardWriter = [&](const wxString& t) {
        written = t;
        return false;
    };
    guitest::click(viewer()->dialog(), "copyButton");
    CustomLogViewerController::clipboardWriter = saved;
    drainEventLoop();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "Failed to open the clipboard");
    EXPECT_EQ(boxes[0].style, wxOK | wxICON_ERROR);
}

// Whether the view shows its last line: its scroll position is at the bottom.
bool showsTheEnd(wxTextCtrl* view)
{
    return view->GetScrollPos(wxVERTICAL) + view->GetScrollThumb(wxVERTICAL) >= view->GetScrollRange(wxVERTICAL);
}

// A window manager's frame takes its share of the window after it first shows, and the
// toolkit measures a long text again then: the end must stay in view, unless the user has
// moved the view himself, with the wheel or with the scroll bar (which the toolkit moves
// without an event of the view's own).
TEST_F(LogViewerTest, AViewShrunkAfterItFirstShowsKeepsItsEndUnlessTheUserMovedIt)
{
    using namespace std::chrono_literals;
    for (int i = 0; i < 80; ++i) post(EVT_LOG_ITEM, record(wxLOG_Info, wxString::Format("record %d", i), 1715000000));
    wxTextCtrl* view = viewer()->text();
    wxDialog* dialog = viewer()->dialog();
    enum class Move { None, Wheel, ScrollBar };
    for (const Move move : {Move::None, Move::Wheel, Move::ScrollBar}) {
        const int row = static_cast<int>(move);
        dialog->Hide();
        dialog->SetSize(dialog->FromDIP(wxSize(550, 250)));
        showLogViewer(*controller);
        ASSERT_TRUE(runEventLoopUntil([&] { return dialog->IsShown() && showsTheEnd(view); }, 10s)) << row;
        runEventLoopFor(200ms);
        if (move == Move::Wheel) {
            wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
            wheel.SetEventObject(view);
            view->GetEventHandler()->ProcessEvent(wheel);
        }
        if (move != Move::None) {
            view->SetScrollPos(wxVERTICAL, 0);  // where the wheel or the scroll bar took it
            wxWakeUpIdle();                     // the pointer's own events bring idle times
            runEventLoopFor(300ms);
            EXPECT_EQ(view->GetScrollPos(wxVERTICAL), 0) << row;
        }
        // Shrunk once the toolkit has laid the view out again: it then shows less of the text.
        const int page = view->GetScrollThumb(wxVERTICAL);
        dialog->SetSize(dialog->GetSize().x, dialog->GetSize().y - dialog->FromDIP(40));
        ASSERT_TRUE(runEventLoopUntil([&] { return view->GetScrollThumb(wxVERTICAL) < page; }, 10s)) << row;
        if (move == Move::None) {
            EXPECT_TRUE(runEventLoopUntil([&] { return showsTheEnd(view); }, 10s))
                << view->GetScrollPos(wxVERTICAL) << " + " << view->GetScrollThumb(wxVERTICAL) << " < "
                << view->GetScrollRange(wxVERTICAL);
        } else {
            runEventLoopFor(500ms);
            EXPECT_EQ(view->GetScrollPos(wxVERTICAL), 0) << row << ": the view stays where the user put it";
        }
    }
}

class RedirectedLogViewerTest : public LogViewerTest {
protected:
    void SetUp() override
    {
        logPath = "/tmp/qocl/client.log";
        LogViewerTest::SetUp();
    }
};

TEST_F(RedirectedLogViewerTest, WithALogFileTheWindowHoldsOnlyTheRedirectionLine)
{
    EXPECT_EQ(text(), "This log has been redirected to /tmp/qocl/client.log");
}

}  // namespace
