// The dialogs that the context menus open. Each opener builds its dialog's controller on
// its own stack and runs it; an opener whose dialog is not part of this build does nothing.

#include "gui/DevicePropertiesDialog.h"
#include "gui/GUIController.h"
#include "gui/ServerPropertiesDialog.h"
#include "gui/TreeItemData.h"

#include <wx/treectrl.h>

void GUIController::onSpecifyHubs() {}

void GUIController::onSettings() {}

void GUIController::onReverseClients(const wxTreeItemId&) {}

void GUIController::onServerProperties(const wxTreeItemId& server)
{
    if (!server.IsOk()) return;
    if (auto* data = dynamic_cast<ConnectionTreeItemData*>(tree_->GetItemData(server)))
        ::showServerProperties(*this, *data);
}

void GUIController::onHotKeys(const DeviceTreeItemData&) {}

void GUIController::showDeviceProperties(const DeviceTreeItemData& device)
{
    ::showDeviceProperties(*this, device);
}
