// The dialogs that the context menus open. Each opener builds its dialog's controller on
// its own stack and runs it; an opener whose dialog is not part of this build does nothing.

#include "gui/DevicePropertiesDialog.h"
#include "gui/GUIController.h"
#include "gui/ServerPropertiesDialog.h"
#include "gui/TreeItemData.h"

#include <wx/treectrl.h>

void GUIController::onSpecifyHubs()
{
    wxCommandEvent event;
    onSpecifyHubs(event);
}

void GUIController::onSettings() {}

// The reverse clients and hot keys dialogs work on the tree's selection, which the menu's
// item belongs to.
void GUIController::onReverseClients(const wxTreeItemId&)
{
    wxCommandEvent event;
    onReverseClients(event);
}

void GUIController::onServerProperties(const wxTreeItemId& server)
{
    if (!server.IsOk()) return;
    if (auto* data = dynamic_cast<ConnectionTreeItemData*>(tree_->GetItemData(server)))
        ::showServerProperties(*this, *data);
}

void GUIController::onHotKeys(const DeviceTreeItemData&)
{
    wxCommandEvent event;
    onHotKeys(event);
}

void GUIController::showDeviceProperties(const DeviceTreeItemData& device)
{
    ::showDeviceProperties(*this, device);
}
