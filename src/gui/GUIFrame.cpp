#include "gui/GUIFrame.h"

#include "core/SharedHelpers.h"
#include "platform/win32/MessageWindow.h"
#include "platform/win32/SetupDeviceTree.h"

GUIFrame::~GUIFrame() { unregisterComPortNotification(); }

bool GUIFrame::registerComPortNotification(platform::DeviceInterfaceWatcher::Query query)
{
    unregisterComPortNotification();
    uint32_t error = 0;
    // The watch reports on a thread of its own; the window handles each arrival on the main
    // thread, as its messages are.
    comPortNotification_ = platform::DeviceInterfaceWatcher::start(
        platform::kComPortInterfaceClass, platform::DeviceInterfaceWatcher::Present::Ignored,
        [this](const std::string& path) {
            CallAfter([this, path] {
                platform::DeviceNotification notification;
                notification.type = platform::DeviceNotificationType::DeviceInterface;
                notification.interfaceName = path;
                onDeviceChange(platform::kDbtDeviceArrival, notification);
            });
        },
        &error, std::move(query));
    return comPortNotification_ != nullptr;
}

void GUIFrame::unregisterComPortNotification() { comPortNotification_.reset(); }

void GUIFrame::onDeviceChange(uintptr_t event, const platform::DeviceNotification& notification)
{
    if (event != platform::kDbtDeviceArrival) return;
    if (deviceTree_ != nullptr) {
        checkComPortAdded(notification, deviceTree_);
    } else {
        platform::SetupDeviceTree tree;
        checkComPortAdded(notification, &tree);
    }
}

bool GUIFrame::Destroy()
{
    // No arrival may be queued for the window once it is on its way out.
    unregisterComPortNotification();
    return wxFrame::Destroy();
}
