// The road into server administration: the bundle's arrival starts the administration run
// over the main window, and the run begins by asking for the administrator password.

#include "GuiTestSupport.h"

#include "core/StartServerAdminPayload.h"

#include <wx/textdlg.h>

namespace {

using guitest::ControllerTest;

using ServerAdminRoadTest = ControllerTest;

TEST_F(ServerAdminRoadTest, TheBundlesArrivalAsksForTheAdministratorPassword)
{
    std::vector<wxString> prompts;
    class Cancel : public wxModalDialogHook {
    public:
        explicit Cancel(std::vector<wxString>& prompts) : prompts_(prompts) { Register(); }
        ~Cancel() override { Unregister(); }

    protected:
        int Enter(wxDialog* dialog) override
        {
            if (dynamic_cast<wxPasswordEntryDialog*>(dialog) != nullptr) prompts_.push_back(dialog->GetTitle());
            return wxID_CANCEL;
        }
        void Exit(wxDialog*) override {}

    private:
        std::vector<wxString>& prompts_;
    } cancel(prompts);
    StartServerAdminPayload bundle;
    bundle.assign("encrypted", 9);
    bundle.connectionId = 7;
    bundle.serverName = "hub1";
    post(EVT_SERVER_ADMIN_SCRIPT, bundle);
    EXPECT_EQ(prompts, std::vector<wxString>{"Enter Password"});
}

}  // namespace
