#pragma once

#include <wx/icon.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include <optional>

// The short animation that shows where the hidden main window went: frames 1, 2, 3, 0
// repeated. The first run of a process shows 30 frames, every later one 4; each ends on
// frame 0, the resting icon.
class TaskbarAnimation {
public:
    struct Step {
        int frame;  // the icon frame to show, 0 to 3
        bool last;  // the animation ends with this frame
    };
    Step tick();

private:
    int counter_ = 1;
    bool firstDone_ = false;
};

// The program's icon in the notification area: brings the main window back, offers exit,
// and animates when the window is hidden. Where the desktop has no notification area the
// object still exists, but shows nothing.
class TwuiTaskbarIcon : public wxTaskBarIcon {
public:
    static constexpr int kShowId = 1;
    static constexpr int kExitId = 3;
    static constexpr int kFrameCount = 4;
    static constexpr int kAnimationPeriodMs = 125;

    TwuiTaskbarIcon();
    ~TwuiTaskbarIcon() override;

    // Whether the desktop shows notification-area icons (the window can be hidden and
    // brought back only then).
    static bool available();
    // Pretends a notification area is there (or not) instead of asking the desktop; nullopt
    // asks again. For tests of what depends on it.
    static void overrideAvailability(std::optional<bool> available);

    // The menu of a right click; the caller owns it.
    wxMenu* CreatePopupMenu() override;

    // (Re)starts the animation from where its counter stands.
    void startAnimation();
    bool animating() const { return timer_.IsRunning(); }
    // The frame the icon shows now.
    int shownFrame() const { return shownFrame_; }
    // One step of the animation, as the timer makes it.
    void animationTick();

private:
    void showFrame(int frame);
    void onShow(wxCommandEvent& event);
    void onExit(wxCommandEvent& event);
    void onLeftDoubleClick(wxTaskBarIconEvent& event);
    void onAnimationTimer(wxTimerEvent& event);

    wxIcon frames_[kFrameCount];
    wxTimer timer_;
    int shownFrame_ = 0;
};
