#pragma once

#include <wx/frame.h>

// The main window. Its only child is the tree of servers and devices (from the layout).
//
// Where the system announces device-interface arrivals to a window, the frame hands each
// arrival of a COM port to checkComPortAdded; this build's platform sends a window no such
// notices, so the frame adds nothing to the framework's own handling yet.
class GUIFrame : public wxFrame {
public:
    GUIFrame() = default;
};
