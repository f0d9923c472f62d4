// The dialogs that the context menus open. Each opener builds its dialog's controller on
// its own stack and runs it; an opener whose dialog is not part of this build does nothing.

#include "gui/GUIController.h"
#include "gui/TreeItemData.h"

void GUIController::onSpecifyHubs() {}

void GUIController::onSettings() {}

void GUIController::onReverseClients(const wxTreeItemId&) {}

void GUIController::onServerProperties(const wxTreeItemId&) {}

void GUIController::onHotKeys(const DeviceTreeItemData&) {}

void GUIController::showDeviceProperties(const DeviceTreeItemData&) {}
