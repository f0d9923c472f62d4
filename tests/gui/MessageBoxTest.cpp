// Single message boxes, and messages collected as rows of one list window.

#include "GuiTestSupport.h"

#include "core/MessageBoxEvent.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/xrc/xmlres.h>

namespace {

using guitest::ControllerTest;
using guitest::DialogAnswerer;

using MessageBoxTest = ControllerTest;

TEST_F(MessageBoxTest, ASingleMessageShowsItsTextAndStyleUnderTheProductCaption)
{
    DialogAnswerer answerer(wxID_OK);
    post(EVT_MESSAGE_BOX, MessageBoxEvent("Device could not be used", wxOK | wxICON_ERROR));
    post(EVT_MESSAGE_BOX, MessageBoxEvent("Just so you know", wxOK | wxICON_INFORMATION));
    ASSERT_EQ(answerer.shown.size(), 2u);
    EXPECT_EQ(answerer.shown[0].caption, "Velantra");
    EXPECT_EQ(answerer.shown[0].message, "Device could not be used");
    EXPECT_EQ(answerer.shown[0].style & (wxOK | wxICON_MASK), wxOK | wxICON_ERROR);
    EXPECT_EQ(answerer.shown[1].caption, "Velantra");
    EXPECT_EQ(answerer.shown[1].style & (wxOK | wxICON_MASK), wxOK | wxICON_INFORMATION);
    EXPECT_EQ(controller->messageListDialog(), nullptr) << "single boxes never open the list";
}

class MessageListTest : public ControllerTest {
protected:
    wxListCtrl* list() const { return XRCCTRL(*controller->messageListDialog(), "mainListCtrl", wxListCtrl); }

    void pressOk()
    {
        wxButton* ok = XRCCTRL(*controller->messageListDialog(), "okButton", wxButton);
        ASSERT_NE(ok, nullptr);
        wxCommandEvent click(wxEVT_BUTTON, ok->GetId());
        click.SetEventObject(ok);
        ok->GetEventHandler()->ProcessEvent(click);
    }

    std::vector<std::pair<wxString, int>> rows() const
    {
        std::vector<std::pair<wxString, int>> texts;
        for (long row = 0; row < list()->GetItemCount(); ++row) {
            wxListItem item;
            item.SetId(row);
            item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_IMAGE);
            list()->GetItem(item);
            texts.emplace_back(item.GetText(), item.GetImage());
        }
        return texts;
    }
};

TEST_F(MessageListTest, ABurstOfMessagesBecomesRowsOfOneListWindow)
{
    DialogAnswerer answerer(wxID_OK);
    for (int n = 0; n < 10; ++n)
        ThreadEventBus::postPayload(EVT_MESSAGE_BOX_COALESCABLE,
                                    MessageBoxEvent(wxString::Format("bind %d failed", n), wxOK | wxICON_ERROR));
    drainEventLoop();
    EXPECT_TRUE(answerer.shown.empty()) << "no modal box";
    wxDialog* dialog = controller->messageListDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(dialog->GetTitle(), "Velantra");
    EXPECT_EQ(dialog->GetParent(), controller->frame());
    EXPECT_FALSE(dialog->HasFlag(wxCLOSE_BOX));
    ASSERT_NE(list(), nullptr);
    EXPECT_EQ(list()->GetColumnCount(), 1);
    ASSERT_NE(list()->GetImageList(wxIMAGE_LIST_SMALL), nullptr);
    EXPECT_EQ(list()->GetImageList(wxIMAGE_LIST_SMALL)->GetImageCount(), 3);
    const auto shown = rows();
    ASSERT_EQ(shown.size(), 10u);
    EXPECT_EQ(shown.front().first, "bind 0 failed");
    EXPECT_EQ(shown.back().first, "bind 9 failed") << "newest at the bottom";
}

TEST_F(MessageListTest, TheStyleChoosesTheRowsIconAndOkEmptiesTheList)
{
    struct Case {
        const char* text;
        int style;
        int icon;
    };
    const Case cases[] = {
        {"error", wxOK | wxICON_ERROR, 0},
        {"error wins", wxOK | wxICON_ERROR | wxICON_WARNING, 0},
        {"warning", wxOK | wxICON_WARNING, 1},
        {"information", wxOK | wxICON_INFORMATION, 2},
        {"plain", wxOK, 2},
    };
    for (const Case& c : cases) post(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent(c.text, c.style));
    std::vector<std::pair<wxString, int>> expected;
    for (const Case& c : cases) expected.emplace_back(c.text, c.icon);
    EXPECT_EQ(rows(), expected);

    pressOk();
    wxDialog* dialog = controller->messageListDialog();
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_TRUE(rows().empty());

    post(EVT_MESSAGE_BOX_COALESCABLE, MessageBoxEvent("again", wxOK));
    EXPECT_EQ(controller->messageListDialog(), dialog) << "the one list window is kept";
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(rows(), (std::vector<std::pair<wxString, int>>{{"again", 2}}));
}

}  // namespace
