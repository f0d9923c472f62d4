/*
 * Shows the latency of each connection as a line graph and can append the same samples to a CSV
 * file. Samples arrive as thread events with two separate subscriptions: the graph holds one for
 * its whole life, the dialog one only while logging is on. Both handlers skip the event so that
 * other handlers receive it too. The graph keeps a sliding window of samples per connection id,
 * drops it on a connection state without the lowest bit, and redraws everything from those windows
 * on each paint. Logging failures are remembered, so the user is told when the state changes and
 * not at every sample.
 */
#include "gui/StatisticsViewer.h"

#include "core/ConfigKeys.h"
#include "core/ConnectionEvent.h"
#include "core/ConnectionLatencyStatisticPayload.h"
#include "core/ConnectionState.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "gui/GUIController.h"
#include "gui/GUIFrame.h"
#include "gui/TreeLabels.h"
#include "platform/win32/MachineFolder.h"

#include <wx/checkbox.h>
#include <wx/control.h>
#include <wx/dcbuffer.h>
#include <wx/datetime.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/sizer.h>

#include <algorithm>
#include <map>
#include <cmath>

namespace {
const char* const kCsvFileName = "tw_statistics.csv";
const wxColour kGridColour(240, 240, 240);
const wxColour kGridTextColour(200, 200, 200);
}  // namespace

// Painting looks these names up in colours_, so a new entry must be a name known there.
const char* const LatencyGraph::kPalette[kPaletteSize] = {
    "AQUAMARINE",      "BLACK",           "BLUE",      "BLUE VIOLET",     "BROWN",
    "CADET BLUE",      "CORAL",           "CORNFLOWER BLUE", "CYAN",      "DARK GREY",
    "DARK GREEN",      "DARK OLIVE GREEN", "DARK ORCHID", "DARK SLATE BLUE", "DARK SLATE GREY",
    "DARK TURQUOISE",  "DIM GREY",        "FIREBRICK", "FOREST GREEN",    "TAN"};

// One counter shared by all graphs in the process and never reset: a connection that goes and
// comes back takes the next colour, and a reopened window carries on where the last one stopped.
uint8_t& LatencyGraph::paletteIndex()
{
    static uint8_t index = 0;
    return index;
}

LatencyGraph::LatencyGraph(wxWindow* parent, int pingInterval) : wxPanel(parent), pingInterval_(pingInterval)
{
    // wxAutoBufferedPaintDC in onPaint() requires this style; it also stops the system from
    // erasing the background first, which would flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &LatencyGraph::onPaint, this);
    bindings_.bind(EVT_LATENCY_SAMPLE, &LatencyGraph::onLatencySample, this);
    bindings_.bind(EVT_CONNECTION_STATE, &LatencyGraph::onConnectionState, this);
}

// The subscriptions call members of this object, so they must not outlive it.
LatencyGraph::~LatencyGraph() { bindings_.unbindAll(); }

void LatencyGraph::onLatencySample(wxThreadEvent& event)
{
    event.Skip();
    ConnectionLatencyStatisticPayload sample;
    if (!ThreadEventBus::takePayload(event, sample)) return;
    auto found = entries_.find(sample.connectionId);
    // The first sample of a connection creates its entry; name and colour are fixed then and later
    // samples do not alter them. The index wraps at the end of the palette, after which colours
    // repeat.
    if (found == entries_.end()) {
        LatencyEntry entry;
        entry.connectionName = sample.connectionName;
        entry.colourName = kPalette[paletteIndex()];
        paletteIndex() = uint8_t((paletteIndex() + 1) % kPaletteSize);
        found = entries_.emplace(sample.connectionId, entry).first;
    }
    auto& samples = found->second.samples;
    // Rotating left by one brings the oldest sample to the end, where the new one overwrites it: 1
    // 2 3 with a new 4 becomes 2 3 1 and then 2 3 4. The window keeps its length, newest last.
    std::rotate(samples.begin(), samples.begin() + 1, samples.end());
    samples.back() = sample.latency;
    Refresh(true);
}

void LatencyGraph::onConnectionState(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent state;
    if (!ThreadEventBus::takePayload(event, state)) return;
    // With the lowest bit set the connection keeps its history; otherwise its entry is removed,
    // and a repaint is needed only if there was one.
    if ((state.state & 1) != 0) return;
    if (entries_.erase(state.connectionId) != 0) Refresh(true);
}

unsigned LatencyGraph::scaleFor(float maxLatency)
{
    if (maxLatency <= 0) return 0;
    const unsigned whole = unsigned(std::floor(maxLatency));
    return 10 * (whole / 10) + 10;
}

void LatencyGraph::onPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    paint(dc, GetClientSize());
}

// The legend is measured before anything is drawn, because its width decides the plot's width. The
// plot's left edge is at x = 40, its top at top and its baseline at H - 40; grid, labels and lines
// all rely on these.
void LatencyGraph::paint(wxDC& dc, const wxSize& size)
{
    const int W = size.x;
    const int H = size.y;
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    dc.SetFont(GetFont());

    const wxString title = translate("LATENCY_GRAPH_TITLE");
    wxCoord Tw = 0, Th = 0;
    dc.GetTextExtent(title, &Tw, &Th);
    const int top = Th + 10;
    // The legend takes at most half the width: the plot gets what it leaves, and one server
    // with a long name left it nothing (or less than nothing). A longer label loses its middle,
    // so that both the name's start and the connection id stay. More servers than rows fit
    // beside the plot go on in further columns: in one column they ran off the bottom, and
    // their lines were drawn in colours no label explained.
    const int rows = std::max(1, (H - top) / std::max<wxCoord>(1, Th));
    const int count = int(entries_.size());
    // Rounds up: 7 servers at 3 rows need (7 + 2) / 3 = 3 columns. The minimum of 1 keeps the
    // width sums valid with no servers.
    const int columns = std::max(1, (count + rows - 1) / rows);
    const int columnGap = 10;
    // For W = 600 and two columns each label may take (300 - 10) / 2 = 145 pixels.
    const int labelLimit = std::max(1, (W / 2 - (columns - 1) * columnGap) / columns);
    std::map<uint16_t, wxString> legend;
    wxCoord columnW = 0;
    for (const auto& [id, entry] : entries_) {
        wxString label = wxString::Format("%s (%u)", oneLine(entry.connectionName), unsigned(id));
        if (dc.GetTextExtent(label).x > labelLimit)
            label = wxControl::Ellipsize(label, dc, wxELLIPSIZE_MIDDLE, labelLimit);
        columnW = std::max(columnW, dc.GetTextExtent(label).x);
        legend[id] = label;
    }
    const wxCoord Lw = columns * columnW + (columns - 1) * columnGap;
    // The 50 is the left margin of 40 plus 10 between plot and legend. In the height it is the 40
    // below the baseline plus the 10 that top adds to the title's height.
    const float plotW = float(W - Lw - 50);
    const float plotH = float(H - Th - 50);
    const float colStep = plotW / kSamples;
    const float rowStep = plotH / 10;

    dc.SetPen(wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID));
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText(title, (W - Tw) / 2, 5);
    dc.DrawRectangle(40, top, W - Lw - 49, H - Th - 49);

    dc.SetPen(wxPen(kGridColour, 1, wxPENSTYLE_SOLID));
    dc.SetTextForeground(kGridTextColour);
    float maxLatency = 0;
    // One maximum over all servers, so that their lines share a scale and can be compared.
    for (const auto& [id, entry] : entries_)
        for (float s : entry.samples) maxLatency = std::max(maxLatency, s);
    const unsigned scale = scaleFor(maxLatency);

    for (int i = 1; i <= 9; ++i) {
        const int y = int(top + i * rowStep);
        dc.DrawLine(41, y, W - 11 - Lw, y);
        if (scale != 0) {
            // The scale is a multiple of ten, so these labels are whole numbers: at scale 30 the
            // first line below the top reads 27, the last 3.
            const wxString label = wxString::Format("%u", unsigned(scale - i * scale / 10.0));
            wxCoord w = 0, h = 0;
            dc.GetTextExtent(label, &w, &h);
            dc.DrawText(label, 35 - w, y - h / 2);
        }
    }
    for (int j = 1; j <= 29; ++j) {
        const int x = int(40 + j * colStep);
        dc.DrawLine(x, Th + 11, x, H - 41);
    }
    // With no positive latency the picture ends as an empty grid, without axis labels or legend;
    // going on would also divide by a scale of 0.
    if (scale == 0) return;

    dc.SetPen(wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID));
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText("0ms", 5, (H - 40) - Th / 2);
    dc.DrawLine(35, H - 40, 40, H - 40);
    dc.DrawLine(40, H - 40, 40, H - 35);
    dc.DrawText(wxString::Format("%ums", scale), 5, top - Th / 2);
    dc.DrawLine(35, top, 40, top);
    const int xNow = int(40 + 29 * colStep);
    const wxString now = translate("LATENCY_NOW");
    dc.DrawText(now, xNow - dc.GetTextExtent(now).x / 2, H - 35);
    dc.DrawLine(xNow, H - 40, xNow, H - 35);
    // With pingInterval_ at 10 the left edge is labelled 300 and the middle, further down, 150.
    dc.DrawText(wxString::Format(translate("LATENCY_NSEC_AGO"), pingInterval_ * 30), 40, H - 35);

    dc.SetTextForeground(kGridTextColour);
    const wxString half = wxString::Format(translate("LATENCY_NSEC_AGO"), int(pingInterval_ * 30 * 0.5));
    dc.DrawText(half, int(40 + plotW / 2) - dc.GetTextExtent(half).x / 2, H - 35);

    int k = 0;
    for (const auto& [id, entry] : entries_) {
        const wxColour colour = colours_.Find(entry.colourName);
        dc.SetPen(wxPen(colour, 1, wxPENSTYLE_SOLID));
        dc.SetTextForeground(colour);
        // The legend fills column by column: with 3 rows, server k = 4 goes to column 1, row 1.
        dc.DrawText(legend[id], W - 5 - Lw + (k / rows) * (columnW + columnGap), top + (k % rows) * Th);
        for (int i = 0; i + 1 < kSamples; ++i) {
            const float a = entry.samples[i];
            const float b = entry.samples[i + 1];
            // A zero stands for no sample, so both segments touching it are left out and the line
            // has a gap. A lone sample between zeros is therefore not drawn.
            if (a == 0 || b == 0) continue;
            // Heights are measured up from the baseline: at scale 20 and plotH 200, a latency of 5
            // lies 50 pixels above it.
            dc.DrawLine(int(40 + i * colStep), int(H - 40 - a / scale * plotH), int(40 + (i + 1) * colStep),
                        int(H - 40 - b / scale * plotH));
        }
        ++k;
    }
}

StatisticsViewer::StatisticsViewer(wxWindow* parent, int pingInterval)
    : wxDialog(parent, wxID_ANY, translate("STATISTICS_BUTTON_LABEL"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER)
{
    // The graph and the check box are children of the dialog, which deletes them, so there is no
    // delete for them here.
    graph_ = new LatencyGraph(this, pingInterval);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(graph_, 1, wxEXPAND);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    logCheckBox_ = new wxCheckBox(this, wxID_ANY, translate("LOG_TO_FILE_LABEL"));
    row->Add(logCheckBox_, 0, wxALL, 10);
    column->Add(row);
    SetSizer(column);
    logCheckBox_->Bind(wxEVT_CHECKBOX, &StatisticsViewer::onLogToFile, this);
    Bind(wxEVT_CLOSE_WINDOW, &StatisticsViewer::onClose, this);
    Bind(wxEVT_CHAR_HOOK, &StatisticsViewer::onCharHook, this);
    SetSize(FromDIP(wxSize(600, 300)));
    csvPath_ = wxFileName(wxString::FromUTF8(platform::documentsDir()), kCsvFileName).GetFullPath();
}

StatisticsViewer::~StatisticsViewer() { bindings_.unbindAll(); }

// SetValue() sends no event in wxWidgets, so the handler is called directly with one made by hand.
// IsChecked() reads the event's integer, which is why SetInt() must be set.
void StatisticsViewer::setLogging(bool on)
{
    logCheckBox_->SetValue(on);
    wxCommandEvent click(wxEVT_CHECKBOX, logCheckBox_->GetId());
    click.SetInt(on ? 1 : 0);
    click.SetEventObject(logCheckBox_);
    onLogToFile(click);
}

// logging_ guards against a repeated state: switching on twice binds the sample handler once. The
// label's length changes with its text, hence the Layout() at the end.
void StatisticsViewer::onLogToFile(wxCommandEvent& event)
{
    const bool on = event.IsChecked();
    if (on && !logging_) {
        writeFailed_ = false;
        logCheckBox_->SetLabel(wxString::Format(translate("LOGGING_DATA_TO"), csvPath_));
        bindings_.bind(EVT_LATENCY_SAMPLE, &StatisticsViewer::onLatencySample, this);
        logging_ = true;
    } else if (!on && logging_) {
        bindings_.unbind(EVT_LATENCY_SAMPLE);
        logging_ = false;
        logCheckBox_->SetLabel(translate("LOG_TO_FILE_LABEL"));
    }
    Layout();
}

// Fields are local time, name, connection id and latency with six decimals, so 12.5 is written as
// 12.500000. The line end is spelled out because the file is opened in binary mode, which does not
// translate it.
wxString StatisticsViewer::csvLine(const wxDateTime& when, const wxString& name, unsigned connectionId, float latency)
{
    // The name is the server's (its login or its announcement): a line break in it would
    // start a line of the server's making, so it stays on its sample's line.
    return wxString::Format("%s,%s,%u,%f%s", when.Format("%Y-%m-%d %H:%M:%S"), reportLineText(name), connectionId,
                            double(latency), "\r\n");
}

void StatisticsViewer::onLatencySample(wxThreadEvent& event)
{
    event.Skip();
    ConnectionLatencyStatisticPayload sample;
    if (!ThreadEventBus::takePayload(event, sample)) return;
    const wxString line = csvLine(wxDateTime::Now(), sample.connectionName, sample.connectionId, sample.latency);
    const bool written = appendToCsv(line);
    // Equal values mean the state has changed: written false with writeFailed_ false is a first
    // failure, both true a recovery. Steady success or steady failure gives unequal values and
    // stays silent.
    if (written == writeFailed_) {
        // Told once when writing stops working, and again only after it worked once more.
        writeFailed_ = !written;
        if (!written) wxLogError("Could not write the statistics to %s", csvPath_);
        logCheckBox_->SetLabel(wxString::Format(translate(written ? "LOGGING_DATA_TO" : "LOGGING_DATA_FAILED"), csvPath_));
        Layout();
    }
}

// Keeps wxWidgets' own error messages quiet for the length of this call; the caller reports a
// failure itself, after the suppression has ended.
bool StatisticsViewer::appendToCsv(const wxString& line)
{
    // Opened for each sample, so that a file that could not be opened is tried again next time;
    // the folder may have gone since the window opened.
    wxLogNull quiet;
    platform::ensureDirectory(wxFileName(csvPath_).GetPath().utf8_string());
    wxFFile file(csvPath_, "ab");
    if (!file.IsOpened()) return false;
    const wxScopedCharBuffer utf8 = line.utf8_str();
    const bool written = file.Write(utf8.data(), utf8.length()) == utf8.length();
    // Close() comes first so that it runs even after a short write. It flushes buffered data, so
    // its failure also means the line may not have reached the file.
    return file.Close() && written;
}

// Stops logging at once, without waiting for the destructor, and removes itself so that a second
// close event does not run it again. Skip() passes the event on to the dialog's normal close
// handling.
void StatisticsViewer::onClose(wxCloseEvent& event)
{
    if (logging_) bindings_.unbind(EVT_LATENCY_SAMPLE);
    logging_ = false;
    Unbind(wxEVT_CLOSE_WINDOW, &StatisticsViewer::onClose, this);
    event.Skip();
}

void StatisticsViewer::onCharHook(wxKeyEvent& event)
{
    // The window has no button for the toolkit to give Escape to; without this, a keyboard
    // user (or one with no window manager's close box) could not close it.
    if (event.GetKeyCode() == WXK_ESCAPE && !event.HasAnyModifiers())
        Close();
    else
        event.Skip();
}

// Uses the controller's event handler with an event made on the spot, so a direct call takes the
// same path as a request that arrives as an event.
void showStatistics(GUIController& controller)
{
    wxThreadEvent request(wxEVT_THREAD, EVT_SHOW_STATISTICS);
    controller.onShowStatistics(request);
}
