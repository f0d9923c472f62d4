#pragma once

#include "core/ThreadEventBindings.h"

#include <wx/colour.h>
#include <wx/dialog.h>
#include <wx/gdicmn.h>
#include <wx/panel.h>

#include <array>
#include <cstdint>
#include <map>

class GUIController;
class wxCheckBox;
class wxDC;

// The last 30 ping times of one connection, oldest first; 0 means no sample yet.
struct LatencyEntry {
    wxString connectionName;
    wxString colourName;
    std::array<float, 30> samples{};
};

// The graph of the last ping times of every connected server, one line per connection.
class LatencyGraph : public wxPanel {
public:
    static constexpr int kSamples = 30;
    static constexpr int kPaletteSize = 20;
    static const char* const kPalette[kPaletteSize];

    LatencyGraph(wxWindow* parent, int pingInterval);
    ~LatencyGraph() override;

    void onPaint(wxPaintEvent& event);
    void onLatencySample(wxThreadEvent& event);
    void onConnectionState(wxThreadEvent& event);

    // Draws the whole graph on dc for a panel of that size.
    void paint(wxDC& dc, const wxSize& size);
    // The scale of the vertical axis for the largest sample: the next multiple of 10 above
    // its whole part, 0 when there is no sample.
    static unsigned scaleFor(float maxLatency);

    const std::map<uint16_t, LatencyEntry>& entries() const { return entries_; }
    // The palette place the next new connection takes; shared by every graph of the process.
    static uint8_t& paletteIndex();

private:
    int pingInterval_;
    wxColourDatabase colours_;
    std::map<uint16_t, LatencyEntry> entries_;
    ThreadEventBindings bindings_;
};

// The modeless statistics window: the graph and a check box that appends every sample to a
// CSV file in the user's documents folder while it is ticked.
class StatisticsViewer : public wxDialog {
public:
    StatisticsViewer(wxWindow* parent, int pingInterval);
    ~StatisticsViewer() override;

    void onLogToFile(wxCommandEvent& event);
    void onLatencySample(wxThreadEvent& event);
    void onClose(wxCloseEvent& event);
    void onCharHook(wxKeyEvent& event);
    // Appends one line to the CSV file; false when it could not be written whole.
    bool appendToCsv(const wxString& line);

    // The line that records one sample (time of writing, name, id, milliseconds, CR LF).
    static wxString csvLine(const wxDateTime& when, const wxString& name, unsigned connectionId, float latency);

    LatencyGraph* graph() const { return graph_; }
    wxCheckBox* logCheckBox() const { return logCheckBox_; }
    const wxString& csvPath() const { return csvPath_; }
    bool logging() const { return logging_; }
    // Ticks or unticks the check box as a click would.
    void setLogging(bool on);

private:
    LatencyGraph* graph_ = nullptr;
    wxCheckBox* logCheckBox_ = nullptr;
    wxString csvPath_;
    bool logging_ = false;
    bool writeFailed_ = false;  // the last sample could not be written
    ThreadEventBindings bindings_;
};

// Opens the statistics window of the controller's main window, unless one is open.
void showStatistics(GUIController& controller);
