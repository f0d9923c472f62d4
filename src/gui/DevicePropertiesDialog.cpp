/*
 * Shows one device's properties in a modal dialog and keeps them current while it is open. The
 * constructor fills the controls from a copy of the tree item; later device events for the same
 * device fill them again, and a lost connection or a device state of 0 closes the dialog. For a
 * device in use, fill asks the server how long it has been so, and the answer starts a one-second
 * timer that advances the shown time. Renaming only posts a request.
 */
#include "gui/DevicePropertiesDialog.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/Application.h"
#include "core/ConfigKeys.h"
#include "core/GetTimeInUseAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "gui/DialogSupport.h"
#include "gui/GUIController.h"
#include "gui/GUIFrame.h"
#include "gui/TreeLabels.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/treectrl.h>
#include <wx/xrc/xmlres.h>

#include <arpa/inet.h>

using dialogs::setText;

namespace {
// The layout's size of the window; a longer text makes it larger.
const wxSize kLayoutSize(500, 250);


// The IPv4 address is preferred; the IPv6 field is printed only when the IPv4 one holds its
// default value.
wxString ipText(const DeviceEvent& device)
{
    char text[64] = {};
    if (device.boundConnectionIp != IPv4Bytes{}) {
        inet_ntop(AF_INET, device.boundConnectionIp.data(), text, sizeof text);
    } else {
        inet_ntop(AF_INET6, device.boundConnectionIp6.data(), text, sizeof text);
    }
    return wxString::FromUTF8(text);
}

}  // namespace

DevicePropertiesController::DevicePropertiesController(wxWindow* parent, const DeviceTreeItemData& item, Application* app,
                                                       uint8_t serverMajor, uint8_t serverMinor, uint8_t serverRevision)
    : parent_(parent), app_(app), serverMajor_(serverMajor), serverMinor_(serverMinor), serverRevision_(serverRevision)
{
    dialog_ = dialogs::loadDialog(parent, "devicePropertiesDialog");
    if (dialog_ == nullptr) return;
    // The keyboard starts on the close button, not in the read-only name field.
    if (wxWindow* close = dialog_->FindWindow(XRCID("closeButton"))) close->SetFocus();
    dialog_->SetEscapeId(XRCID("closeButton"));  // Escape and the close box act as the close button
    // Must come before the bindings below: the device and connection handlers read item_, which
    // fill creates.
    fill(item);
    dialog_->Bind(wxEVT_TIMER, &DevicePropertiesController::onTimer, this);
    dialog_->Bind(wxEVT_BUTTON, &DevicePropertiesController::onCloseButton, this, XRCID("closeButton"));
    dialog_->Bind(wxEVT_HYPERLINK, &DevicePropertiesController::onRename, this, XRCID("renameDeviceLink"));
    bindings_.bind(EVT_DEVICE_STATE, &DevicePropertiesController::onDeviceEvent, this);
    bindings_.bind(EVT_CONNECTION_STATE, &DevicePropertiesController::onConnectionEvent, this);
    bindings_.bind(EVT_TIME_IN_USE, &DevicePropertiesController::onTimeInUse, this);
}

DevicePropertiesController::~DevicePropertiesController()
{
    // Comes first, and also when no dialog was loaded, so that no bus event reaches this object
    // while it is being taken apart.
    bindings_.unbindAll();
    if (dialog_ == nullptr) return;
    // The timer sends its events to dialog_, so it has to be gone before the dialog is destroyed.
    stopClock();
    dialog_->Unbind(wxEVT_TIMER, &DevicePropertiesController::onTimer, this);
    dialog_->Unbind(wxEVT_BUTTON, &DevicePropertiesController::onCloseButton, this, XRCID("closeButton"));
    dialog_->Unbind(wxEVT_HYPERLINK, &DevicePropertiesController::onRename, this, XRCID("renameDeviceLink"));
    dialog_->Destroy();
}

int DevicePropertiesController::run()
{
    if (dialog_ == nullptr) return wxID_CANCEL;
    dialogs::fitToTexts(dialog_, kLayoutSize);
    dialog_->Centre();
    return dialog_->ShowModal();
}

bool DevicePropertiesController::serverTellsTimeInUse() const
{
    if (serverMajor_ != 4) return serverMajor_ > 4;
    if (serverMinor_ != 3) return serverMinor_ > 3;
    return serverRevision_ >= 8;
}

// Runs at construction and again for each state event of the device. It replaces item_, so a
// reference into the former item must not be used after the call.
void DevicePropertiesController::fill(const DeviceTreeItemData& item)
{
    item_ = std::make_unique<DeviceTreeItemData>(item);
    const DeviceEvent& device = item_->device;

    // Only this branch stops the clock and hides the "Since" line. While the device stays in use,
    // a refill leaves both as they are until the next answer corrects the count.
    if ((device.state & kDeviceInUse) == 0) {
        inUseText_ = translate("NO_ONE_IS_USING_THIS_DEVICE");
        stopClock();
        showSince_ = false;
    } else {
        // Equal ids mean that the connection holding the device is the one through which this
        // program sees it.
        if (device.connectionUUID == device.boundConnectionUUID) {
            inUseText_ = translate("YOU_ARE_USING_THIS_DEVICE");
        } else if (device.hideClientInfo) {
            inUseText_ = translate("DEVICE_INUSE_ELSEWHERE");
        } else {
            inUseText_ = "This device is being used by:\n\n";
            // User and host are left out when the server gave none; the address line is always
            // written.
            if (!device.clientId.empty()) inUseText_ += "USER: " + device.clientId + "\n";
            if (!device.boundClientHostname.empty()) inUseText_ += "HOST: " + device.boundClientHostname + "\n";
            inUseText_ += wxString::Format("IP: %s\n", ipText(device));
        }
        // The reply arrives in onTimeInUse, which adds the "Since" line; for an older server the
        // text stays without it.
        if (serverTellsTimeInUse())
            ThreadEventBus::postPayload(EVT_GET_TIME_IN_USE,
                                        AddressConnIdStringPayload(device.address, device.connectionId, wxString()));
    }

    setText(dialog_, "nameTextCtrl", device.nickname.empty() ? device.product : device.nickname);
    setText(dialog_, "vendorTextCtrl", device.vendor);
    setText(dialog_, "productTextCtrl", device.product);
    setText(dialog_, "vendorIdTextCtrl", wxString::Format("0x%04X", unsigned(device.idVendor)));
    setText(dialog_, "productIdTextCtrl", wxString::Format("0x%04X", unsigned(device.idProduct)));
    setText(dialog_, "serialTextCtrl", device.deviceSerial);
    setText(dialog_, "addressTextCtrl", wxString::Format("%u", unsigned(device.address)));
    showInUse();
    if (auto* bitmap = XRCCTRL(*dialog_, "bitmapImage", wxStaticBitmap))
        bitmap->SetBitmap(wxArtProvider::GetBitmap(wxART_INFORMATION, wxART_MESSAGE_BOX));
}

// Builds the label anew from inUseText_ each time, so the "Since" line is replaced on every tick
// rather than added again.
void DevicePropertiesController::showInUse()
{
    wxString text = inUseText_;
    if (showSince_) text += "\n" + sinceLine(inUseSince_, secondsInUse_);
    if (auto* label = XRCCTRL(*dialog_, "inUseLabel", wxStaticText)) label->SetLabel(text);
    dialogs::fitToTexts(dialog_, kLayoutSize);
}

// Setting the pointer to null makes a second call harmless and lets onTimeInUse create a new timer
// later.
void DevicePropertiesController::stopClock()
{
    if (timer_ == nullptr) return;
    timer_->Stop();
    delete timer_;
    timer_ = nullptr;
}

uint64_t DevicePropertiesController::secondsInUseOf(int64_t answer, int64_t now)
{
    // No device has been in use since before 2000: a larger count is the moment it came into
    // use, as some servers send it.
    constexpr int64_t kStartOf2000 = 946684800;
    // With now at 1700000000 the border is 753315200. An answer of 3600 lies below it and is
    // returned as a count; 1699996400 lies above it and is taken as a moment, which also gives
    // 3600. Zero, a negative answer, and a moment at or after now give 0.
    if (answer <= 0) return 0;
    if (answer <= now - kStartOf2000) return uint64_t(answer);
    return answer < now ? uint64_t(now - answer) : 0;
}

wxString DevicePropertiesController::sinceLine(const wxDateTime& since, uint64_t seconds)
{
    // Hours are not carried over into days: 93784 seconds read "26:03:04".
    const wxString span = wxString::Format("%02llu:%02llu:%02llu", (unsigned long long)(seconds / 3600),
                                           (unsigned long long)(seconds / 60 % 60), (unsigned long long)(seconds % 60));
    return wxString::Format("Since %s (%s ago)", since.Format("%Y-%m-%d %H:%M:%S"), span);
}

void DevicePropertiesController::onTimeInUse(wxThreadEvent& event)
{
    // Skipping lets other handlers of the same event receive it too.
    event.Skip();
    GetTimeInUseAckPayload answer;
    if (!ThreadEventBus::takePayload(event, answer)) return;
    const wxDateTime now = wxDateTime::Now();
    secondsInUse_ = secondsInUseOf(answer.secondsInUse, int64_t(now.GetTicks()));
    // Reckoned from the same now as the seconds, so the start time and the span shown agree. The
    // start then stays fixed while the timer advances the span.
    inUseSince_ = now - wxTimeSpan::Seconds(wxLongLong(int64_t(secondsInUse_)));
    showSince_ = true;
    showInUse();
    // A later answer sets the count anew but keeps the timer that is already running.
    if (timer_ == nullptr) {
        timer_ = new wxTimer(dialog_, kClockId);
        timer_->Start(1000);
    }
}

void DevicePropertiesController::onTimer(wxTimerEvent& event)
{
    if (event.GetId() != kClockId) return;
    ++secondsInUse_;
    showInUse();
}

void DevicePropertiesController::onCloseButton(wxCommandEvent&)
{
    end_.end(dialog_, wxID_OK);
}

void DevicePropertiesController::onRename(wxHyperlinkEvent&)
{
    // Not passed on: the link's own address is never opened.
    const DeviceEvent device = item_->device;
    // The nickname is compared with the local copy, not with item_, because a device event handled
    // while the prompt is open makes fill replace item_.
    const wxString nickname = dialogs::promptText(parent_, translate("PLEASE_ENTER_NICKNAME_FOR_DEVICE"), device.nickname, end_);
    // Nothing is sent once the dialog has been ended, or when the name is unchanged.
    if (end_.ended() || nickname == device.nickname) return;
    if (nickname.Contains(",")) {
        ThreadEventBus::postPayload(EVT_MESSAGE_BOX,
                                    MessageBoxEvent(translate("NICKNAME_COMMA_ERROR"), wxOK | wxICON_WARNING));
        return;
    }
    SetDeviceNicknamePayload request;
    request.address = device.address;
    request.connectionId = device.connectionId;
    request.nickname = nickname;
    // With this setting on, both ids are 0xFFFF and the serial is left unset, so only the address
    // and connection tell which device is meant. Otherwise the device's own ids and serial go
    // along.
    if (configValue(*app_, ConfigKeys::QualifyNicknameByAddress)) {
        request.idVendor = 0xFFFF;
        request.idProduct = 0xFFFF;
    } else {
        request.idVendor = device.idVendor;
        request.idProduct = device.idProduct;
        request.deviceSerial = device.deviceSerial;
    }
    ThreadEventBus::postPayload(EVT_SET_DEVICE_NICKNAME, request);
}

void DevicePropertiesController::onDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!ThreadEventBus::takePayload(event, device)) return;
    // Events for other devices arrive here too; address and connection must both match.
    if (device.address != item_->device.address || device.connectionId != item_->device.connectionId) return;
    if (device.state == 0) {
        end_.end(dialog_, wxID_OK);
        return;
    }
    // The event does not bring the COM port name, so the one already known is carried over. The
    // temporary item holds its own data, which lets fill replace item_ while reading from it.
    fill(DeviceTreeItemData(device, item_->comPortName));
}

void DevicePropertiesController::onConnectionEvent(wxThreadEvent& event)
{
    if (dialogs::connectionClosed(event, item_->device.connectionId))
        end_.end(dialog_, wxID_OK);
}

// ---- Opening ------------------------------------------------------------------------------

void showDeviceProperties(GUIController& gui, const DeviceTreeItemData& device)
{
    wxTreeCtrl* tree = gui.tree();
    const wxTreeItemId server = gui.findServerItem(device.device.connectionId);
    auto* data = server.IsOk() ? dynamic_cast<ConnectionTreeItemData*>(tree->GetItemData(server)) : nullptr;
    // Without a server item there is no version to pass on, and no dialog opens.
    if (data == nullptr) return;
    // Copied because the tree may replace its item data while the dialog's loop runs.
    const ConnectionEvent connection = data->connection;
    DevicePropertiesController controller(gui.frame(), device, gui.application(), connection.serverMajor,
                                          connection.serverMinor, connection.serverRevision);
    controller.run();
}

void showSelectedDeviceProperties(GUIController& gui)
{
    wxArrayTreeItemIds selections;
    gui.tree()->GetSelections(selections);
    for (wxTreeItemId item : selections) {
        auto* data = dynamic_cast<TreeItemData*>(gui.tree()->GetItemData(item));
        // Items without data of this kind are passed over. The first one that has it decides: a
        // device opens its dialog, anything else opens nothing, and later selections are not
        // looked at.
        if (data == nullptr) continue;
        // A copy: the dialog's loop handles tree events that replace the item's data.
        if (auto* device = dynamic_cast<DeviceTreeItemData*>(data)) showDeviceProperties(gui, DeviceTreeItemData(*device));
        return;
    }
}
