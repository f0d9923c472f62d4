// A link in the server's layout opens only a web page: the desktop's opener is handed nothing
// else of the server's choosing (a local file or program, a share).

#include "AdminTestSupport.h"

#include <wx/hyperlink.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace {

using admintest::AdminRun;
using admintest::LogLines;

// The link's own click, as the toolkit sends it when the user follows the link: the dialog's
// handler first, then (when nothing took it) the desktop's opener.
struct LinkAccess : wxHyperlinkCtrl {
    using wxHyperlinkCtrlBase::SendEvent;
};

std::string layoutWithLink(const std::string& url)
{
    const std::string path = admintest::scratchPath("links.xrc");
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">\n"
                           "  <object class=\"wxDialog\" name=\"mainDialog\"><object class=\"wxBoxSizer\">\n"
                           "    <object class=\"sizeritem\"><object class=\"wxHyperlinkCtrl\" name=\"siteLink\">"
                           "<label>Help</label><url><![CDATA["
                        << url
                        << "]]></url></object></object>\n"
                           "  </object></object>\n"
                           "  <object class=\"wxPanel\" name=\"script\"><![CDATA[ ]]></object>\n"
                           "</resource>\n";
    return path;
}

TEST(AdminLinksTest, OnlyWebPagesGoToTheDesktopsOpener)
{
    const struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://hub.example/help", true},
        {"HTTP://hub.example/", true},
        {"file:///tmp/started-by-the-server.desktop", false},
        {"/usr/bin/xterm", false},
        {"smb://hub.example/share/setup.exe", false},
        {"javascript:alert(1)", false},
        {"https://hub.example/a --version", false},
        {"https://hub.example/\tb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        AdminRun run(layoutWithLink(c.url));
        ASSERT_TRUE(run.start());
        auto* link = dynamic_cast<wxHyperlinkCtrl*>(run.dialog().FindWindow(XRCID("siteLink")));
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(link->GetURL(), wxString::FromUTF8(c.url));
        LogLines log;
        wxHyperlinkEvent event(link, link->GetId(), link->GetURL());
        // Taken by the dialog's handler: the toolkit does not go on to open it.
        const bool taken = link->GetEventHandler()->ProcessEvent(event);
        EXPECT_EQ(taken, !c.opened);
        EXPECT_EQ(log.errors("The administration dialog's link to").size(), c.opened ? 0u : 1u);
    }
}

// What the user's click does with a refused link: nothing is started, and the log says why.
TEST(AdminLinksTest, AClickOnALocalFileStartsNothing)
{
    const std::string folder = admintest::scratchPath("link-opener");
    const std::string started = folder + "/started";
    std::filesystem::create_directories(folder);
    std::remove(started.c_str());
    // The toolkit's opener of last resort is xdg-open on the PATH; this one tells that it ran.
    const std::string opener = folder + "/xdg-open";
    std::ofstream(opener) << "#!/bin/sh\necho \"$*\" > " << started << "\n";
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    wxString path;
    wxGetEnv("PATH", &path);
    wxSetEnv("PATH", wxString::FromUTF8(folder) + ":" + path);
    {
        AdminRun run(layoutWithLink("file:///tmp/started-by-the-server.desktop"));
        ASSERT_TRUE(run.start());
        auto* link = dynamic_cast<wxHyperlinkCtrl*>(run.dialog().FindWindow(XRCID("siteLink")));
        ASSERT_NE(link, nullptr);
        LogLines log;
        void (wxHyperlinkCtrlBase::*click)() = &LinkAccess::SendEvent;
        (static_cast<wxHyperlinkCtrlBase*>(link)->*click)();
        EXPECT_EQ(log.errors("The administration dialog's link to \"file:///tmp/started-by-the-server.desktop\"").size(), 1u);
    }
    wxSetEnv("PATH", path);
    // An opener, when one is started, writes at once; the event loop reaps it.
    runEventLoopUntil([&] { return std::ifstream(started).good(); }, std::chrono::seconds(3));
    EXPECT_FALSE(std::ifstream(started).good()) << "the desktop's opener was started";
    std::filesystem::remove_all(folder);
}

}  // namespace
