// The statistics window: the latency graph's samples per connection, its drawing, and the
// CSV lines written to the documents folder while logging is on.

#include "GuiTestSupport.h"

#include "core/ConnectionLatencyStatisticPayload.h"
#include "gui/StatisticsViewer.h"
#include "platform/win32/MachineFolder.h"

#include <wx/bitmap.h>
#include <wx/checkbox.h>
#include <wx/dcmemory.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/regex.h>

#include <algorithm>

namespace {

using guitest::ControllerTest;

ConnectionLatencyStatisticPayload sample(uint16_t id, float ms, const wxString& name)
{
    ConnectionLatencyStatisticPayload p;
    p.connectionId = id;
    p.latency = ms;
    p.connectionName = name;
    return p;
}

// Opens the window the way the program does, by posting the event, and feeds it samples as events.
// The window is reached through the controller each time, so a test sees at once when it has
// closed.
class StatisticsViewerTest : public ControllerTest {
protected:
    void SetUp() override
    {
        // The base class comes first, because viewer() goes through the controller.
        ControllerTest::SetUp();
        ThreadEventBus::post(EVT_SHOW_STATISTICS);
        drainEventLoop();
        ASSERT_NE(viewer(), nullptr);
    }
    // Null once the window has closed. Ask again after every step that may close or reopen it;
    // graph() and samples() need an open window.
    StatisticsViewer* viewer() const { return controller->statisticsViewer(); }
    LatencyGraph* graph() const { return viewer()->graph(); }
    // Copies the samples, oldest first. at() throws for an unknown connection, which makes the
    // test fail instead of quietly adding an empty entry.
    std::vector<float> samples(uint16_t id) const
    {
        const auto& entry = graph()->entries().at(id);
        return {entry.samples.begin(), entry.samples.end()};
    }
    // Binary mode keeps the "\r\n" line ends as they were written. A file that cannot be opened
    // gives an empty text, so the callers' checks on the content fail.
    static wxString readFile(const wxString& path)
    {
        wxFFile file(path, "rb");
        wxString text;
        if (file.IsOpened()) file.ReadAll(&text, wxConvUTF8);
        return text;
    }
};

TEST_F(StatisticsViewerTest, OpensOnceWithItsTitleSizeAndUntickedLogBox)
{
    EXPECT_EQ(viewer()->GetTitle(), "Statistics");
    EXPECT_EQ(viewer()->logCheckBox()->GetLabel(), "Log to file");
    EXPECT_FALSE(viewer()->logCheckBox()->GetValue());
    // FromDIP scales the expected size as well, so the check holds on displays with a higher pixel
    // density.
    EXPECT_EQ(viewer()->GetSize(), viewer()->FromDIP(wxSize(600, 300)));
    StatisticsViewer* first = viewer();
    ThreadEventBus::post(EVT_SHOW_STATISTICS);
    drainEventLoop();
    EXPECT_EQ(viewer(), first) << "a second request changes nothing";
}

TEST_F(StatisticsViewerTest, SamplesArePlottedPerConnectionNewestLastAndAClosedConnectionGoes)
{
    // The palette position is static and carries on from earlier tests, so the expected colours
    // are worked out from where it stands now.
    const uint8_t palette = LatencyGraph::paletteIndex();
    post(EVT_LATENCY_SAMPLE, sample(7, 12.5f, "hub7"));
    post(EVT_LATENCY_SAMPLE, sample(3, 4.0f, "hub3"));
    post(EVT_LATENCY_SAMPLE, sample(7, 20.0f, "renamed"));
    ASSERT_EQ(graph()->entries().size(), 2u);
    // A line holds 30 samples and starts filled with zeros. New ones enter at the end and push the
    // older ones forward: after two samples, 12.5 is at index 28 and 20.0 at 29.
    std::vector<float> expected(30, 0.0f);
    expected[28] = 12.5f;
    expected[29] = 20.0f;
    EXPECT_EQ(samples(7), expected);
    EXPECT_EQ(graph()->entries().at(7).connectionName, "hub7") << "the first sample names the line";
    EXPECT_EQ(graph()->entries().at(7).colourName, LatencyGraph::kPalette[palette]);
    // The position wraps at 20: if the first connection took colour 19, the second gets colour 0.
    EXPECT_EQ(graph()->entries().at(3).colourName, LatencyGraph::kPalette[(palette + 1) % 20]);

    post(EVT_CONNECTION_STATE, guitest::connection(7, 3, "hub7"));  // still connected
    EXPECT_EQ(graph()->entries().size(), 2u);
    post(EVT_CONNECTION_STATE, guitest::connection(7, 8, "hub7"));  // closed
    EXPECT_EQ(graph()->entries().count(7), 0u);
    post(EVT_LATENCY_SAMPLE, sample(7, 1.0f, "hub7"));
    // Connections 7 and 3 used two colours, so the returning one gets the third. Closing a
    // connection does not give its colour back.
    EXPECT_EQ(graph()->entries().at(7).colourName, LatencyGraph::kPalette[(palette + 2) % 20])
        << "a reconnected server starts a new line in the next colour";
}

TEST_F(StatisticsViewerTest, ThePaletteWrapsAfterItsTwentiethColour)
{
    const uint8_t start = LatencyGraph::paletteIndex();
    // One sample for each of 21 connections. The first takes the colour at start and the last the
    // one at start + 20, which is start again modulo 20.
    for (uint16_t id = 1; id <= 21; ++id) post(EVT_LATENCY_SAMPLE, sample(id, 5.0f, "h"));
    EXPECT_EQ(graph()->entries().at(21).colourName, graph()->entries().at(1).colourName);
    // From a start of 5 the position ends at (5 + 21) % 20 = 6.
    EXPECT_EQ(LatencyGraph::paletteIndex(), uint8_t((start + 21) % 20));
}

TEST(LatencyScale, IsTheNextMultipleOfTenAboveTheWholePart)
{
    // The whole part decides: 39.9 counts as 39 and gives 40, while 40.0 already gives 50, so the
    // highest sample stays below the top. Exactly 0 is the exception and gives 0, though 0.5 gives
    // 10.
    const std::pair<float, unsigned> cases[] = {{0.0f, 0}, {0.5f, 10}, {39.9f, 40}, {40.0f, 50}, {123.0f, 130}};
    for (auto [max, scale] : cases) EXPECT_EQ(LatencyGraph::scaleFor(max), scale) << max;
}

// The name comes from the server: whatever it holds, each sample is one line of the file,
// with the name's commas as they are.
TEST(StatisticsCsvLine, AServerNameStaysOnItsSamplesLine)
{
    const wxDateTime when(1, wxDateTime::May, 2024, 13, 7, 9);
    // Each line-breaking or tab character turns into one space, so "\r\n" leaves two. The Unicode
    // line and paragraph separators and U+0085 count as breaks too, while a letter such as é
    // passes unchanged.
    const std::pair<wxString, wxString> cases[] = {
        {"hub,two", "hub,two"},
        {"hub\r\n2024-05-01 00:00:00,forged,9,0.000000", "hub  2024-05-01 00:00:00,forged,9,0.000000"},
        {"a\nb\rc\td", "a b c d"},
        {wxString(L"a\u2028b\u2029c\u0085d"), "a b c d"},
        {wxString(L"h\u00e9"), wxString(L"h\u00e9")},
    };
    for (const auto& [name, shown] : cases) {
        // The latency is written with six decimals and the line ends in "\r\n". The name is not
        // quoted, so a comma in it looks like a further field to a reader that splits on commas.
        EXPECT_EQ(StatisticsViewer::csvLine(when, name, 7, 1.5f), "2024-05-01 13:07:09," + shown + ",7,1.500000\r\n")
            << name;
    }
}

TEST_F(StatisticsViewerTest, TheGraphDrawsTheGridAndEachLineInItsColour)
{
    const wxSize size(600, 300);
    auto render = [&] {
        wxBitmap bitmap(size);
        wxMemoryDC dc(bitmap);
        graph()->paint(dc, size);
        // The bitmap has to be released from the DC before its pixels are read.
        dc.SelectObject(wxNullBitmap);
        return bitmap.ConvertToImage();
    };
    wxMemoryDC probe;
    probe.SetFont(graph()->GetFont());
    // The plot's place depends on the height of the title, so the test measures it in the graph's
    // own font instead of fixing a number.
    const int Th = probe.GetTextExtent(translate("LATENCY_GRAPH_TITLE")).y;
    const int top = Th + 10;
    // The plot starts at Th + 10 and ends 40 above the lower edge: at a height of 300, Th + 10 +
    // (300 - Th - 50) = 260.
    const float plotH = float(size.y - Th - 50);

    // Empty: the grid only (a horizontal grid line between two vertical ones).
    wxImage empty = render();
    // The fifth of ten steps down the plot, a grid line at half its height.
    const int gridY = int(top + 5 * (plotH / 10));
    const float colStep = float(size.x - 50) / 30;
    // Halfway between the second and third column step: (600 - 50) / 30 is about 18.3, so x = 40 +
    // 2.5 * 18.3, cut to 85. Away from the vertical lines, the pixel can only have the grid colour
    // if the horizontal line is there.
    const int between = int(40 + 2.5f * colStep);
    EXPECT_EQ(wxColour(empty.GetRed(between, gridY), empty.GetGreen(between, gridY), empty.GetBlue(between, gridY)),
              wxColour(240, 240, 240));

    // Two equal samples: a flat line at half the scale height, in the entry's colour.
    post(EVT_LATENCY_SAMPLE, sample(9, 25.0f, "hub9"));
    // A line needs two points; one sample alone would draw none.
    post(EVT_LATENCY_SAMPLE, sample(9, 25.0f, "hub9"));
    wxMemoryDC measure;
    measure.SetFont(graph()->GetFont());
    // The legend shows the name with the connection id in brackets, and its width is taken from
    // the plot's.
    const int Lw = measure.GetTextExtent("hub9 (9)").x;
    const float plotW = float(size.x - Lw - 50);
    // The middle of the last segment, between samples 28 and 29, which are the two posted above.
    const int x = int(40 + 28.5f * plotW / 30);
    // 25 is drawn on a scale of 30, so the line lies five sixths of the plot height above the
    // axis, which is 40 pixels from the lower edge.
    const int y = int(size.y - 40 - 25.0f / 30.0f * plotH);
    wxImage drawn = render();
    wxColourDatabase colours;
    const wxColour expected = colours.Find(graph()->entries().at(9).colourName);
    EXPECT_EQ(wxColour(drawn.GetRed(x, y), drawn.GetGreen(x, y), drawn.GetBlue(x, y)), expected);
}

// The legend stands right of the plot, as wide as its widest label: a server with a long
// name left the plot a few pixels or less than none, so its lines could not be seen.
TEST_F(StatisticsViewerTest, ALongServerNameLeavesThePlotAtLeastHalfTheWidth)
{
    const wxSize size(600, 300);
    const wxString name = wxString::FromUTF8("Vielgeräte Hub mit einem sehr langen Namen und noch viel, viel mehr Text");
    // Thirty equal samples fill the whole line, so it runs flat from end to end and its length
    // shows the width of the plot.
    for (int i = 0; i < 30; ++i) post(EVT_LATENCY_SAMPLE, sample(2, 25.0f, name));
    wxBitmap bitmap(size);
    {
        // The inner block ends the DC and so releases the bitmap before it is converted to an
        // image.
        wxMemoryDC dc(bitmap);
        graph()->paint(dc, size);
    }
    const wxImage drawn = bitmap.ConvertToImage();
    wxMemoryDC probe;
    probe.SetFont(graph()->GetFont());
    const int Th = probe.GetTextExtent(translate("LATENCY_GRAPH_TITLE")).y;
    const float plotH = float(size.y - Th - 50);
    const int y = int(size.y - 40 - 25.0f / 30.0f * plotH);  // the flat line of the samples
    const wxColour colour = wxColourDatabase().Find(graph()->entries().at(2).colourName);
    // Counts the pixels of the line's colour along the row it lies on, which needs no knowledge of
    // where the plot ends.
    int drawnWidth = 0;
    for (int x = 0; x < size.x; ++x)
        drawnWidth += wxColour(drawn.GetRed(x, y), drawn.GetGreen(x, y), drawn.GetBlue(x, y)) == colour;
    // At a width of 600 this asks for at least 200 pixels.
    EXPECT_GE(drawnWidth, size.x / 3) << "the line is " << drawnWidth << " pixels long";
}

// Twenty servers in a graph a little under 200 pixels high: about ten legend rows fit. Each
// server has one sample, so no line is drawn and its colour can only come from its label;
// every label must land on the panel (black is the title's and the axes' colour too).
TEST_F(StatisticsViewerTest, EveryServersLabelIsOnThePanelWhenMoreServersThanLegendRowsAreConnected)
{
    const wxSize size(600, 200);
    // One connection for each palette colour. More would repeat a colour, and a pixel could no
    // longer be traced to one label.
    for (uint16_t id = 1; id <= LatencyGraph::kPaletteSize; ++id)
        post(EVT_LATENCY_SAMPLE, sample(id, 5.0f, wxString::Format("Hub-%u", unsigned(id))));
    ASSERT_EQ(graph()->entries().size(), size_t(LatencyGraph::kPaletteSize));
    wxBitmap bitmap(size);
    {
        wxMemoryDC dc(bitmap);
        graph()->paint(dc, size);
    }
    const wxImage drawn = bitmap.ConvertToImage();
    wxColourDatabase colours;
    for (const auto& [id, entry] : graph()->entries()) {
        const wxColour colour = colours.Find(entry.colourName);
        if (colour == *wxBLACK) continue;
        // Counts exact matches over the whole panel, since the test does not care where a label is
        // placed, just that some of it can be seen.
        int pixels = 0;
        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x)
                pixels += wxColour(drawn.GetRed(x, y), drawn.GetGreen(x, y), drawn.GetBlue(x, y)) == colour;
        EXPECT_GT(pixels, 0) << "the label of Hub-" << id << " (" << entry.colourName << ") is not on the panel";
    }
}

// A legend label is one row: a server's name with a line break took two and ran into the
// next server's label.
TEST_F(StatisticsViewerTest, ALineBreakInAServersNameKeepsItsLabelToOneRow)
{
    const wxSize size(600, 200);
    // A single sample draws no line, so every pixel in this connection's colour belongs to its
    // label.
    post(EVT_LATENCY_SAMPLE, sample(1, 5.0f, "Two\nLines"));
    post(EVT_LATENCY_SAMPLE, sample(2, 5.0f, "Next"));
    wxBitmap bitmap(size);
    wxCoord rowHeight = 0;
    {
        wxMemoryDC dc(bitmap);
        graph()->paint(dc, size);
        dc.SetFont(graph()->GetFont());
        // Measured while the DC is alive and with the graph's font, so it is the height of one
        // legend row.
        rowHeight = dc.GetTextExtent("Hg").y;
    }
    const wxImage drawn = bitmap.ConvertToImage();
    const wxColour colour = wxColourDatabase().Find(graph()->entries().at(1).colourName);
    // Starts with the range inside out, so any matching pixel narrows it to real rows. If none is
    // found, bottom stays at -1 and the assertion below reports it.
    int top = size.y, bottom = -1;
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x)
            if (wxColour(drawn.GetRed(x, y), drawn.GetGreen(x, y), drawn.GetBlue(x, y)) == colour) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    ASSERT_GE(bottom, 0) << "the label is not drawn";
    // One row of height h covers pixel rows 0 to h - 1, a difference of h - 1 at most. A label on
    // two rows would exceed that.
    EXPECT_LT(bottom - top, rowHeight) << "the label takes more than one row";
}

TEST_F(StatisticsViewerTest, LoggingAppendsOneCsvLinePerSampleToTheDocumentsFolderUntilUnticked)
{
    const wxString documents = wxString::FromUTF8(platform::documentsDir());
    ASSERT_TRUE(platform::ensureDirectory(platform::documentsDir()));
    const wxString path = wxFileName(documents, "tw_statistics.csv").GetFullPath();
    // Logging appends, so lines left from an earlier run would upset the count below.
    if (wxFileExists(path)) wxRemoveFile(path);
    EXPECT_EQ(viewer()->csvPath(), path);
    EXPECT_TRUE(documents.StartsWith(wxGetenv("HOME"))) << "the test's own home, not the user's";

    // Posted before logging starts, like "after" once it has stopped. Neither may appear in the
    // file, which leaves two lines out of four samples.
    post(EVT_LATENCY_SAMPLE, sample(1, 1.0f, "before"));
    viewer()->setLogging(true);
    EXPECT_EQ(viewer()->logCheckBox()->GetLabel(), "Logging data to " + path);
    post(EVT_LATENCY_SAMPLE, sample(1, 12.25f, "hub1"));
    post(EVT_LATENCY_SAMPLE, sample(2, 3.5f, "hub,two"));
    viewer()->setLogging(false);
    EXPECT_EQ(viewer()->logCheckBox()->GetLabel(), "Log to file");
    post(EVT_LATENCY_SAMPLE, sample(1, 9.0f, "after"));

    const wxString text = readFile(path);
    // The time of writing is not known, so just the form of the time stamp is checked and the rest
    // of the line is captured for an exact comparison.
    wxRegEx line("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},(.*)$", wxRE_ADVANCED);
    // The 0 turns off wxSplit's escape character, by default a backslash, so the text is cut at
    // every "\n". The "\r" stays on each line and is part of the expected text.
    wxArrayString lines = wxSplit(text, '\n', 0);
    ASSERT_EQ(lines.size(), 3u) << text;  // two lines and the empty rest after the last
    EXPECT_EQ(lines[2], "");
    ASSERT_TRUE(line.Matches(lines[0])) << lines[0];
    EXPECT_EQ(line.GetMatch(lines[0], 1), "hub1,1,12.250000\r");
    ASSERT_TRUE(line.Matches(lines[1])) << lines[1];
    EXPECT_EQ(line.GetMatch(lines[1], 1), "hub,two,2,3.500000\r");
    EXPECT_EQ(graph()->entries().at(1).samples.back(), 9.0f) << "the graph goes on without logging";
}

TEST_F(StatisticsViewerTest, ClosingWhileLoggingStopsItAndANewWindowStartsEmpty)
{
    ASSERT_TRUE(platform::ensureDirectory(platform::documentsDir()));
    // Fetched now, because there is no viewer to ask after the window has closed.
    const wxString path = viewer()->csvPath();
    if (wxFileExists(path)) wxRemoveFile(path);
    post(EVT_LATENCY_SAMPLE, sample(4, 2.0f, "hub4"));
    // No sample arrives between this and the close. The file must still be missing at the end, so
    // turning logging on does not create it by itself.
    viewer()->setLogging(true);
    viewer()->Close();
    drainEventLoop();
    // wxWidgets destroys a closed top-level window later, during idle processing. Without this
    // step the viewer could still be there.
    wxTheApp->ProcessIdle();
    EXPECT_EQ(viewer(), nullptr);
    post(EVT_LATENCY_SAMPLE, sample(4, 2.0f, "hub4"));
    EXPECT_FALSE(wxFileExists(path)) << "nothing logs once the window is gone";

    ThreadEventBus::post(EVT_SHOW_STATISTICS);
    drainEventLoop();
    ASSERT_NE(viewer(), nullptr);
    // Neither the samples nor the logging state carry over from the closed window.
    EXPECT_TRUE(graph()->entries().empty());
    EXPECT_FALSE(viewer()->logging());
}

TEST_F(StatisticsViewerTest, EscapeClosesTheWindowAsItsCloseBoxDoes)
{
    // The window has no button: the toolkit's own Escape handling finds nothing to press.
    const auto press = [this](int modifiers) {
        // The key event is built and handed to the window directly, so the test does not depend on
        // keyboard focus.
        wxKeyEvent key(wxEVT_CHAR_HOOK);
        key.m_keyCode = WXK_ESCAPE;
        key.SetEventObject(viewer());
        if (modifiers & wxMOD_SHIFT) key.m_shiftDown = true;
        viewer()->GetEventHandler()->ProcessEvent(key);
        drainEventLoop();
        wxTheApp->ProcessIdle();
    };
    // The press that must do nothing comes first, as a plain Escape closes the window and leaves
    // nothing to test. The assertion also guards the second press, which uses viewer().
    press(wxMOD_SHIFT);
    ASSERT_NE(viewer(), nullptr) << "Shift+Escape is not Escape";
    press(wxMOD_NONE);
    EXPECT_EQ(viewer(), nullptr) << "Escape left the window open";
}

TEST_F(StatisticsViewerTest, AFailedWriteIsToldOnceInTheLogAndOnTheLabelUntilWritingWorksAgain)
{
    const wxString path = viewer()->csvPath();
    if (wxFileExists(path)) wxRemoveFile(path);
    // A folder with the file's name makes opening it for writing fail whatever rights the user
    // has; removed permissions would not stop an administrator.
    ASSERT_TRUE(wxFileName::Mkdir(path, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL)) << "a folder where the file should be";
    guitest::LogRecorder log;
    viewer()->setLogging(true);
    // Three writes fail, yet one log line is expected, so a lasting fault does not flood the log.
    for (int n = 0; n < 3; ++n) post(EVT_LATENCY_SAMPLE, sample(1, 5.0f, "hub1"));
    EXPECT_EQ(log.lines, (std::vector<wxString>{"Could not write the statistics to " + path}));
    EXPECT_EQ(viewer()->logCheckBox()->GetLabel(), "Logging failed: cannot write to " + path);

    ASSERT_TRUE(wxFileName::Rmdir(path));
    // The next sample tries the file again by itself, without the box being ticked anew, and its
    // success restores the label.
    post(EVT_LATENCY_SAMPLE, sample(1, 6.0f, "hub1"));
    EXPECT_EQ(viewer()->logCheckBox()->GetLabel(), "Logging data to " + path);
    // The three samples that failed are not written later: the split gives the one new line and
    // the empty rest after it.
    EXPECT_EQ(wxSplit(readFile(path), '\n', 0).size(), 2u) << "one line, written once writing worked again";
    // Recovery shows on the label and adds nothing to the log.
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(StatisticsViewerTest, ADocumentsFolderThatWentIsMadeAgain)
{
    const wxString path = viewer()->csvPath();
    // Removes the folder with all its content, so the write below has to create the folder before
    // the file.
    ASSERT_TRUE(wxFileName::Rmdir(wxFileName(path).GetPath(), wxPATH_RMDIR_RECURSIVE));
    viewer()->setLogging(true);
    post(EVT_LATENCY_SAMPLE, sample(1, 5.0f, "hub1"));
    // The folder was not made by the test, so the file's existence proves that the viewer made it.
    EXPECT_TRUE(wxFileExists(path));
    EXPECT_EQ(viewer()->logCheckBox()->GetLabel(), "Logging data to " + path);
}

}  // namespace
