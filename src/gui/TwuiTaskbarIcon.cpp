#include "gui/TwuiTaskbarIcon.h"

#include "core/AppExitRequestPayload.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "core/Version.h"
#include "gui/GUIController.h"

#include <wx/menu.h>

namespace {

const char* const kFrameResources[TwuiTaskbarIcon::kFrameCount] = {"usb.png", "usb_vert1.png", "usb_vert2.png",
                                                                  "usb_vert3.png"};

std::optional<bool> availabilityOverride;

// One animation state for the whole process: a later animation is the short one.
TaskbarAnimation& processAnimation()
{
    static TaskbarAnimation animation;
    return animation;
}

}  // namespace

TaskbarAnimation::Step TaskbarAnimation::tick()
{
    const Step step{counter_ % TwuiTaskbarIcon::kFrameCount, counter_ == 0};
    if (step.last) firstDone_ = true;
    const int modulus = firstDone_ ? TwuiTaskbarIcon::kFrameCount : 30;
    counter_ = (counter_ + 1) % modulus;
    return step;
}

bool TwuiTaskbarIcon::available()
{
    return availabilityOverride ? *availabilityOverride : wxTaskBarIcon::IsAvailable();
}

void TwuiTaskbarIcon::overrideAvailability(std::optional<bool> available)
{
    availabilityOverride = available;
}

TwuiTaskbarIcon::TwuiTaskbarIcon() : timer_(this)
{
    for (int i = 0; i < kFrameCount; ++i) frames_[i] = GUIController::loadIcon(kFrameResources[i]);
    showFrame(0);
    Bind(wxEVT_MENU, &TwuiTaskbarIcon::onShow, this, kShowId);
    Bind(wxEVT_MENU, &TwuiTaskbarIcon::onExit, this, kExitId);
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, &TwuiTaskbarIcon::onLeftDoubleClick, this);
    Bind(wxEVT_TIMER, &TwuiTaskbarIcon::onAnimationTimer, this, timer_.GetId());
}

TwuiTaskbarIcon::~TwuiTaskbarIcon()
{
    timer_.Stop();
    if (IsIconInstalled()) RemoveIcon();
}

void TwuiTaskbarIcon::showFrame(int frame)
{
    shownFrame_ = frame;
    // Without a notification area there is nothing to show the icon in.
    if (wxTaskBarIcon::IsAvailable() && frames_[frame].IsOk()) SetIcon(frames_[frame], core::kProductDisplayName);
}

wxMenu* TwuiTaskbarIcon::CreatePopupMenu()
{
    auto* menu = new wxMenu();
    menu->Append(kShowId, translate("SHOW_MENU_ITEM"), "Show the Main Screen");
    menu->AppendSeparator();
    menu->Append(kExitId, translate("EXIT_MENU_ITEM"), "Exit this application");
    return menu;
}

void TwuiTaskbarIcon::startAnimation()
{
    // The timer keeps the owner and id it was made with: giving it an owner again would give
    // it a new id, which the handler bound in the constructor does not listen to.
    timer_.Stop();
    timer_.Start(kAnimationPeriodMs, wxTIMER_CONTINUOUS);
}

void TwuiTaskbarIcon::animationTick()
{
    const TaskbarAnimation::Step step = processAnimation().tick();
    showFrame(step.frame);
    if (step.last) timer_.Stop();
}

void TwuiTaskbarIcon::onAnimationTimer(wxTimerEvent&)
{
    animationTick();
}

void TwuiTaskbarIcon::onShow(wxCommandEvent&)
{
    ThreadEventBus::post(EVT_SHOW_MAIN_WINDOW);
}

void TwuiTaskbarIcon::onLeftDoubleClick(wxTaskBarIconEvent&)
{
    ThreadEventBus::post(EVT_SHOW_MAIN_WINDOW);
}

void TwuiTaskbarIcon::onExit(wxCommandEvent&)
{
    AppExitRequestPayload exit;
    exit.askConfirmation = true;
    ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, exit);
}
