#include "gui/GUIController.h"

#include "admin/ServerAdminController.h"
#include "core/StartServerAdminPayload.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/ConfigKeys.h"
#include "core/EmbeddedResources.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/SharedHelpers.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "core/Version.h"
#include "gui/AboutDialog.h"
#include "gui/DevicePropertiesDialog.h"
#include "gui/DialogEndHook.h"
#include "gui/DialogSupport.h"
#include "gui/GUIFrame.h"
#include "gui/LayoutLocalizer.h"
#include "gui/MessagesLocale.h"
#include "gui/LogViewer.h"
#include "gui/ManageIgnoresDialog.h"
#include "gui/ManualHubsDialog.h"
#include "gui/ReverseClientsDialogController.h"
#include "gui/SaveablePasswordDialog.h"
#include "gui/StatisticsViewer.h"
#include "gui/TreeItemData.h"
#include "gui/TreeLabels.h"
#include "gui/TwuiTaskbarIcon.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/fs_mem.h>
#include <wx/imagpng.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/mstream.h>
#include <wx/treectrl.h>
#include <wx/xrc/xmlres.h>

#include <string>
#include <vector>
#include <utility>

namespace {

// The dialog the user works in, if any: the innermost of the modal dialogs that run (the
// last one made). A box about it belongs over it: without a parent the toolkit takes the
// main window, brings it to the front and, with no window manager to keep the dialog above
// it, leaves the dialog hidden behind the main window, which takes no input while it runs.
wxWindow* innermostModalDialog()
{
    wxWindow* innermost = nullptr;
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog != nullptr && dialog->IsModal() && dialog->IsShown())
            innermost = dialog;
    return innermost;
}

const wxString kLayoutName = "UserInterface.xrc";
const wxString kLayoutUrl = "memory:UserInterface.xrc";
const wxString kFrameIconName = "usb.png";
const wxString kPngHandlerName = "PNG file";

// An embedded picture comes as one character per byte; these are the bytes again.
std::string resourceBytes(const wxString& name)
{
    const wxString text = getEmbeddedResource(name);
    std::string bytes;
    bytes.reserve(text.length());
    for (wxUniChar c : text) bytes.push_back(static_cast<char>(c.GetValue() & 0xFF));
    return bytes;
}

// Icons of the message list, by the style bit that chooses them.
const char* const kMessageIconResources[] = {"sign-error-icon.png", "sign-warning-icon.png", "sign-info-icon.png"};

int messageIcon(int style)
{
    if (style & wxICON_ERROR) return 0;
    if (style & wxICON_WARNING) return 1;
    return 2;
}

template <class Data>
Data* itemData(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    return item.IsOk() ? dynamic_cast<Data*>(tree->GetItemData(item)) : nullptr;
}

}  // namespace

GUIController::GUIController(const wxString& logPath, Application* app, bool adminFlag)
    : Controller(logPath, app, adminFlag)
{
    // The framework's resource handlers once per process; the PNG reader unless one is there.
    static const bool handlersReady = [] {
        wxXmlResource::Get()->InitAllHandlers();
        return true;
    }();
    (void)handlersReady;
    if (wxImage::FindHandler(kPngHandlerName) == nullptr) {
        pngHandler_ = new wxPNGHandler();
        wxImage::AddHandler(pngHandler_);
    }
    memoryFileSystemHandler_ = new wxMemoryFSHandler();
    wxFileSystem::AddHandler(memoryFileSystemHandler_);

    // The toolkit's own button texts follow the language where the system has its locale.
    MessagesLocale::use(CurrentLanguage.ToStdString());

    // The layout with its keys replaced by the current language's texts; every later load of
    // a window or menu by name reads this copy.
    const wxString layout = localizeLayout(getEmbeddedResource(kLayoutName), LanguageTable, CurrentLanguage);
    const wxScopedCharBuffer utf8 = layout.utf8_str();
    wxMemoryFSHandler::AddFile(kLayoutName, utf8.data(), utf8.length());
    const std::string usb = resourceBytes(kFrameIconName);
    wxMemoryFSHandler::AddFile(kFrameIconName, usb.data(), usb.size());
    wxXmlResource* resources = wxXmlResource::Get();
    if (!resources->Load(kLayoutUrl)) wxLogError("The window layout cannot be loaded");

    frame_ = new GUIFrame();
    if (!resources->LoadFrame(frame_, nullptr, "mainFrame")) {
        // Without its layout the window still shows the tree.
        frame_->Create(nullptr, wxID_ANY, core::kProductDisplayName, wxDefaultPosition, wxDefaultSize,
                       wxDEFAULT_FRAME_STYLE | wxFRAME_NO_TASKBAR);
        new wxTreeCtrl(frame_, XRCID("treeCtrl"), wxDefaultPosition, wxDefaultSize,
                       wxTR_DEFAULT_STYLE | wxTR_MULTIPLE);
    }
    startMinimized_ = app_->startMinimized;
    if (auto* gui = wxDynamicCast(wxApp::GetInstance(), wxApp)) gui->SetTopWindow(frame_);
    tree_ = XRCCTRL(*frame_, "treeCtrl", wxTreeCtrl);
    // The least size of the tree (see onSize) and so of the frame.
    if (tree_ != nullptr) tree_->SetMinSize(tree_->FromDIP(wxSize(100, 60)));

    // The menus' item rules and commands belong to the context menus.
    rootMenu_ = resources->LoadMenu("RootMenu");
    serverMenu_ = resources->LoadMenu("ServerMenu");
    deviceMenu_ = resources->LoadMenu("DeviceMenu");
    applyShowMenuItems(rootMenu_, "RootMenu");
    applyShowMenuItems(serverMenu_, "ServerMenu");
    applyShowMenuItems(deviceMenu_, "DeviceMenu");
    logViewer_ = std::make_unique<CustomLogViewerController>(frame_, logPath_);
    logViewer_->setOnClosed([this] { returnFocusToFrame(); });
    dialogEndHook_ = std::make_unique<DialogEndHook>([this] {
        returnFocusToFrame();
        releaseShutdownWhenIdle();
    });

    bindings_.bind(EVT_CONNECTION_STATE, &GUIController::onConnectionEvent, this);
    bindings_.bind(EVT_DEVICE_STATE, &GUIController::onDeviceEvent, this);
    bindings_.bind(EVT_SHOW_MAIN_WINDOW, &GUIController::onShowMainWindow, this);
    bindings_.bind(EVT_STATUS_TEXT, &GUIController::onTreeRootStatus, this);
    bindings_.bind(EVT_HIDE_MAIN_WINDOW, &GUIController::onHideMainWindow, this);
    bindings_.bind(EVT_MESSAGE_BOX, &GUIController::handleDisplaySingleMessageBox, this);
    bindings_.bind(EVT_MESSAGE_BOX_COALESCABLE, &GUIController::handleDisplayCoalescableMessageBox, this);
    bindings_.bind(EVT_DEVICE_COM_PORT, &GUIController::onDeviceComPort, this);
    bindings_.bind(EVT_ASK_DEVICE_PASSWORD, &GUIController::onRequestDevicePassword, this);
    bindings_.bind(EVT_SHOW_MANAGE_IGNORES, &GUIController::onManageIgnores, this);
    bindings_.bind(EVT_SERVER_ADMIN_SCRIPT, &GUIController::onStartServerAdmin, this);
    bindings_.bind(EVT_SHOW_ABOUT, &GUIController::onShowAbout, this);
    bindings_.bind(EVT_SHOW_STATISTICS, &GUIController::onShowStatistics, this);

    buildImageList();
    frame_->SetIcon(loadIcon(kFrameIconName));
    placeFrame();
    taskbarIcon_ = new TwuiTaskbarIcon();

    tree_->AddRoot(translate("TREE_ROOT_LABEL"), TreeIcon::Root, TreeIcon::Root, new RootTreeItemData());
    bindWindowHandlers();

    bindings_.bind(EVT_HOTKEYS_CHANGED, &GUIController::onHotKeysChanged, this);
    hotKeyPort_ = hotkeys::makeWindowPort(frame_, [this](wxKeyEvent& key) { onHotKey(key); });
    registerHotKeys();
    // A COM port of a used device shows in its label; without the registration it just does not.
    frame_->registerComPortNotification();
}

GUIController::~GUIController()
{
    delete taskbarIcon_;
    if (frame_ != nullptr) {
        hotkeys::releaseAll(*hotKeyPort_, hotKeys_);
        bindings_.unbindAll();
        logViewer_.reset();
        frame_->Destroy();
    }
    delete rootMenu_;
    delete serverMenu_;
    delete deviceMenu_;
    wxXmlResource::Get()->Unload(kLayoutUrl);
    wxMemoryFSHandler::RemoveFile(kLayoutName);
    wxMemoryFSHandler::RemoveFile(kFrameIconName);
    wxFileSystem::RemoveHandler(memoryFileSystemHandler_);
    delete memoryFileSystemHandler_;
    if (pngHandler_ != nullptr) wxImage::RemoveHandler(kPngHandlerName);
}

void GUIController::buildImageList()
{
    auto* images = new wxImageList(16, 16, true);
    for (const char* name : kTreeIconResources) images->Add(loadBitmap(name));
    tree_->AssignImageList(images);
}

void GUIController::placeFrame()
{
    // Stored sizes are device-independent; positions are pixels.
    const long width = configValue(*app_, ConfigKeys::MainFrameWidth);
    const long height = configValue(*app_, ConfigKeys::MainFrameHeight);
    frame_->SetSize(frame_->FromDIP(wxSize(int(width), int(height))));
    frame_->SetTitle(core::kProductDisplayName);

    const long x = configValue(*app_, ConfigKeys::MainFrameX);
    const long y = configValue(*app_, ConfigKeys::MainFrameY);
    if (x >= 1 && y >= 1 && wxDisplay::GetFromPoint(wxPoint(int(x), int(y))) != wxNOT_FOUND)
        frame_->Move(int(x), int(y));
    else
        frame_->Centre(wxBOTH);

    if (configValue(*app_, ConfigKeys::AlwaysOnTop))
        frame_->SetWindowStyleFlag(frame_->GetWindowStyleFlag() | wxSTAY_ON_TOP);
}

void GUIController::bindWindowHandlers()
{
    frame_->Bind(wxEVT_SIZE, &GUIController::onSize, this);
    frame_->Bind(wxEVT_CLOSE_WINDOW, &GUIController::onClose, this);
    const int treeId = tree_->GetId();
    frame_->Bind(wxEVT_TREE_ITEM_RIGHT_CLICK, &GUIController::onTreeItemRightClick, this, treeId);
    frame_->Bind(wxEVT_TREE_ITEM_COLLAPSED, &GUIController::onTreeItemCollapsed, this, treeId);
    frame_->Bind(wxEVT_TREE_ITEM_ACTIVATED, &GUIController::onTreeItemActivated, this, treeId);
    frame_->Bind(wxEVT_TREE_SEL_CHANGED, &GUIController::onTreeSelectionChanged, this, treeId);
    frame_->Bind(wxEVT_CHAR_HOOK, &GUIController::onCharHook, this);
    bindMenuCommands();
}

wxBitmap GUIController::loadBitmap(const wxString& resource)
{
    const std::string bytes = resourceBytes(resource);
    if (bytes.empty()) return wxBitmap();
    wxMemoryInputStream stream(bytes.data(), bytes.size());
    wxLogNull quiet;  // a broken picture leaves an empty bitmap, not a box
    wxImage image;
    if (!image.LoadFile(stream, wxBITMAP_TYPE_PNG)) return wxBitmap();
    return wxBitmap(image);
}

wxIcon GUIController::loadIcon(const wxString& resource)
{
    wxIcon icon;
    const wxBitmap bitmap = loadBitmap(resource);
    if (bitmap.IsOk()) icon.CopyFromBitmap(bitmap);
    return icon;
}

void GUIController::run()
{
    const bool hidden = startMinimized_ || configValue(*app_, ConfigKeys::AutoMinimize);
    frame_->Show(!hidden);
}

int GUIController::askQuestion(const wxString& caption, const wxString& question, long style)
{
    // The toolkit's box can be closed without an answer (Escape, its close box), which it
    // reports as cancel; for a yes/no question that is no. Taken as anything else, closing
    // "Are you sure you want to quit?" quit the program.
    return wxMessageBox(question, caption, style | wxYES_NO) == wxYES ? wxYES : wxNO;
}

bool GUIController::askPassword(const wxString& caption, const wxString& prompt, wxString& password)
{
    // Once the client is exiting nobody is asked: the key stays closed.
    if (exiting_) return false;
    wxPasswordEntryDialog dialog(nullptr, prompt, caption, wxEmptyString, wxOK | wxCANCEL | wxCENTRE);
    dialogs::fitToTexts(&dialog);
    dialog.Centre();
    keyPrompt_ = &dialog;
    const bool ok = dialog.ShowModal() == wxID_OK && !exiting_;
    keyPrompt_ = nullptr;
    dialog.Hide();
    if (ok) password = dialog.GetValue();
    return ok;
}

void GUIController::returnFocusToFrame()
{
    // A window that closes gives the keyboard to no one: the X server drops it to the root
    // window, and a window manager does not hand it to a window without a taskbar entry,
    // as the main window is. So the main window, when it is on the screen, takes it back,
    // unless a dialog still runs over it (that one keeps the keyboard).
    if (frame_ == nullptr || !frame_->IsShown() || frame_->IsIconized() || !frame_->IsEnabled()) return;
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog != nullptr && dialog->IsModal()) return;
    frame_->Raise();
    if (tree_ != nullptr) tree_->SetFocus();
}

void GUIController::shutdown()
{
    if (frame_ == nullptr) return;
    dialogEndHook_.reset();
    frame_->unregisterComPortNotification();
    bindings_.unbindAll();
    hotkeys::releaseAll(*hotKeyPort_, hotKeys_);
    logViewer_.reset();  // before the frame, whose child its window is
    if (statisticsViewer_ != nullptr) {
        statisticsViewer_->Unbind(wxEVT_CLOSE_WINDOW, &GUIController::onStatisticsViewerClose, this);
        statisticsViewer_ = nullptr;  // the frame's child, it goes with the frame
    }
    const wxPoint position = frame_->GetPosition();
    app_->configWriteInt(ConfigKeys::MainFrameX.path, position.x, false);
    app_->configWriteInt(ConfigKeys::MainFrameY.path, position.y, false);
    // The message list is the frame's child and goes with it.
    frame_->Destroy();
    frame_ = nullptr;
    tree_ = nullptr;
    messageListDialog_ = nullptr;
    messageList_ = nullptr;
}

void GUIController::onShowMainWindow(wxThreadEvent&)
{
    frame_->Show(true);
    if (frame_->IsIconized()) frame_->Iconize(false);
    frame_->Raise();
    frame_->SetFocus();
}

void GUIController::onHideMainWindow(wxThreadEvent&)
{
    frame_->Show(false);
}

void GUIController::onSize(wxSizeEvent& event)
{
    // The tree fills the frame, but never below its minimum: a window manager may size the
    // frame to almost nothing for a moment, and the tree's scrollbars cannot be laid out
    // smaller than their own minimum (the toolkit complains when asked to).
    if (tree_ != nullptr) {
        wxSize client = frame_->GetClientSize();
        client.IncTo(tree_->GetMinSize());
        tree_->SetSize(client);
    }
    const wxSize size = event.GetSize();
    app_->configWriteInt(ConfigKeys::MainFrameWidth.path, size.GetWidth(), false);
    app_->configWriteInt(ConfigKeys::MainFrameHeight.path, size.GetHeight(), false);
}

void GUIController::onClose(wxCloseEvent& event)
{
    // The close box only hides the window; the program ends through its exit commands. The
    // window has no taskbar button, so it is hidden only where the notification-area icon
    // can bring it back.
    if (event.CanVeto()) event.Veto();
    if (!TwuiTaskbarIcon::available()) return;
    frame_->Show(false);
    restartTaskbarAnimation();
}

void GUIController::restartTaskbarAnimation()
{
    if (taskbarIcon_ != nullptr) taskbarIcon_->startAnimation();
}

// ---- The tree -----------------------------------------------------------------------------

void GUIController::replaceItemData(const wxTreeItemId& item, TreeItemData* data)
{
    // The tree deletes an item's data with the item, but not when it is replaced.
    delete tree_->GetItemData(item);
    tree_->SetItemData(item, data);
}

wxTreeItemId GUIController::findServerItem(uint16_t connectionId) const
{
    wxTreeItemIdValue cookie;
    for (wxTreeItemId item = tree_->GetFirstChild(tree_->GetRootItem(), cookie); item.IsOk();
         item = tree_->GetNextChild(tree_->GetRootItem(), cookie)) {
        auto* data = itemData<ConnectionTreeItemData>(tree_, item);
        if (data != nullptr && data->connection.connectionId == connectionId) return item;
    }
    return wxTreeItemId();
}

wxTreeItemId GUIController::findDeviceItem(const wxTreeItemId& server, uint32_t address, uint16_t connectionId) const
{
    wxTreeItemIdValue cookie;
    for (wxTreeItemId item = tree_->GetFirstChild(server, cookie); item.IsOk(); item = tree_->GetNextChild(server, cookie)) {
        auto* data = itemData<DeviceTreeItemData>(tree_, item);
        if (data != nullptr && data->device.address == address && data->device.connectionId == connectionId) return item;
    }
    return wxTreeItemId();
}

void GUIController::onConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent connection;
    if (!ThreadEventBus::takePayload(event, connection)) return;

    const ServerItemLook look = serverItemLook(connection);
    const wxTreeItemId root = tree_->GetRootItem();
    wxTreeItemId item = findServerItem(connection.connectionId);
    if (item.IsOk()) {
        tree_->SetItemText(item, look.label);
        replaceItemData(item, new ConnectionTreeItemData(connection));
        tree_->SetItemImage(item, look.icon);
        tree_->SortChildren(root);
    } else if (look.stays) {
        // (A closing event for a connection without an item would only add and drop it again.)
        item = tree_->AppendItem(root, look.label, look.icon, -1, new ConnectionTreeItemData(connection));
        tree_->SortChildren(root);
    }

    if ((connection.state & kConnectionConnected) && configValue(*app_, ConfigKeys::AutoExpandTree)) tree_->Expand(root);

    if (item.IsOk()) {
        // An error or a close takes the server's devices away; a close the server too.
        if (!look.stays || connection.error) tree_->DeleteChildren(item);
        if (!look.stays) tree_->Delete(item);
    }
    tree_->Refresh();
}

void GUIController::onDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!ThreadEventBus::takePayload(event, device)) return;

    const wxTreeItemId server = findServerItem(device.connectionId);
    if (!server.IsOk()) {
        tree_->Refresh();
        return;
    }
    const bool usedHere = isUsedHere(device);
    const wxString baseLabel = deviceBaseLabel(device);

    const wxTreeItemId item = findDeviceItem(server, device.address, device.connectionId);
    if (item.IsOk()) {
        if (device.state == 0) {
            tree_->Delete(item);
        } else {
            // The COM port stays in the label only while this client holds the device.
            const auto* old = itemData<DeviceTreeItemData>(tree_, item);
            const wxString comPort = usedHere && old != nullptr ? old->comPortName : wxString();
            const wxString prefix = comPort.empty() ? wxString() : "(" + comPort + ") ";
            tree_->SetItemText(item, prefix + baseLabel);
            tree_->SetItemBold(item, usedHere);
            replaceItemData(item, new DeviceTreeItemData(device, comPort));
            tree_->SortChildren(server);
        }
    } else if (device.state != 0) {
        // (A device reported gone that the tree never showed gets no item.)
        tree_->AppendItem(server, baseLabel, deviceIcon(device), -1, new DeviceTreeItemData(device, wxString()));
        tree_->SortChildren(server);
        if (configValue(*app_, ConfigKeys::AutoExpandTree) && tree_->GetChildrenCount(server, true) == 1)
            tree_->Expand(server);
    }
    tree_->Refresh();
}

void GUIController::onDeviceComPort(wxThreadEvent& event)
{
    event.Skip();  // the core records the port as well
    AddressConnIdStringPayload port;
    if (!ThreadEventBus::takePayload(event, port)) return;
    const wxTreeItemId server = findServerItem(port.connectionId);
    if (!server.IsOk()) return;
    const wxTreeItemId item = findDeviceItem(server, port.address, port.connectionId);
    auto* data = itemData<DeviceTreeItemData>(tree_, item);
    if (data == nullptr) return;
    data->comPortName = port.string;
    tree_->SetItemText(item, wxString::Format("%s %s", "(" + port.string + ")", deviceBaseLabel(data->device, false)));
}

void GUIController::onTreeRootStatus(wxThreadEvent& event)
{
    tree_->SetItemText(tree_->GetRootItem(), translate("TREE_ROOT_LABEL") + " " + event.GetString());
}

void GUIController::onTreeItemRightClick(wxTreeEvent& event)
{
    const wxTreeItemId item = event.GetItem();
    auto* data = itemData<TreeItemData>(tree_, item);
    if (data == nullptr) return;
    tree_->SelectItem(item);
    switch (data->kind) {
    case TreeItemData::Root: popupRootMenu(); break;
    case TreeItemData::Server: popupServerMenu(item); break;
    case TreeItemData::Device: popupDeviceMenu(item); break;
    }
}

void GUIController::onTreeItemCollapsed(wxTreeEvent& event)
{
    // The root cannot stay collapsed.
    if (event.GetItem() == tree_->GetRootItem()) tree_->ExpandAll();
}

void GUIController::onTreeItemActivated(wxTreeEvent&)
{
    if (itemData<DeviceTreeItemData>(tree_, tree_->GetFocusedItem()) == nullptr) return;
    useSelectedDevices();
}

void GUIController::onTreeSelectionChanged(wxTreeEvent& event)
{
    // A selection mixes no kinds of item: no menu acts on a server and a device at once.
    wxArrayTreeItemIds selections;
    tree_->GetSelections(selections);
    int kinds = 0;
    for (wxTreeItemId item : selections)
        if (auto* data = itemData<TreeItemData>(tree_, item)) kinds |= 1 << data->kind;
    if (kinds != 0 && (kinds & (kinds - 1)) != 0) {
        tree_->UnselectAll();
        return;
    }
    // A tree that allows several selected items does not scroll to the one the keyboard
    // selects (the toolkit does so only for single selection): Down, End or Page Down past
    // the last shown row left the selection out of sight, and Shift+F10 opened its menu
    // for a row the user could not see.
    const wxTreeItemId item = event.GetItem();
    if (item.IsOk() && tree_->IsSelected(item)) tree_->EnsureVisible(item);
}

void GUIController::useSelectedDevices()
{
    wxArrayTreeItemIds selections;
    if (tree_->GetSelections(selections) == 0) return;
    const auto* focused = itemData<DeviceTreeItemData>(tree_, tree_->GetFocusedItem());
    if (focused == nullptr) return;
    const bool focusedInUse = (focused->device.state & kDeviceInUse) != 0;

    // Copies: a question below runs an event loop in which tree events replace item data.
    std::vector<DeviceTreeItemData> devices;
    for (wxTreeItemId item : selections)
        if (const auto* data = itemData<DeviceTreeItemData>(tree_, item)) devices.push_back(*data);

    for (const DeviceTreeItemData& data : devices) {
        const DeviceEvent& device = data.device;
        const bool inUse = (device.state & kDeviceInUse) != 0;
        if (inUse != focusedInUse) continue;
        QualifiedAddressPayload target;
        target.address = device.address;
        target.connectionId = device.connectionId;
        if (!inUse) {
            ThreadEventBus::postPayload(EVT_USE_DEVICE_REQUEST, target);
        } else if (isUsedHere(device)) {
            ThreadEventBus::postPayload(EVT_STOP_USING_DEVICE_REQUEST, target);
        } else if (!adminFlag_) {
            showDeviceProperties(data);
        } else if (!configValue(*app_, ConfigKeys::KickUserPrompt)) {
            ThreadEventBus::postPayload(EVT_STOP_USING_DEVICE, target);
        } else {
            wxMessageDialog question(frame_,
                                     wxString::Format(translate("KICK_DEVICE_USER_QUESTION"), device.clientId, device.product),
                                     core::kProductDisplayName, wxYES_NO | wxCANCEL | wxICON_QUESTION);
            question.SetYesNoCancelLabels(translate("YES_BUTTON_LABEL"), translate("YES_NEVER_PROMPT_BUTTON_LABEL"),
                                          translate("NO_BUTTON_LABEL"));
            const int answer = question.ShowModal();
            if (answer != wxID_YES && answer != wxID_NO) continue;
            ThreadEventBus::postPayload(EVT_STOP_USING_DEVICE, target);
            if (answer == wxID_NO) app_->configWriteBool(ConfigKeys::KickUserPrompt.path, false);
        }
    }
}

// ---- Message boxes ------------------------------------------------------------------------

void GUIController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent box;
    if (!ThreadEventBus::takePayload(event, box)) return;
    const auto taken = messageBoxes_.take(box, [](const MessageBoxEvent& shown) {
        wxMessageBox(shown.message, core::kProductDisplayName, shown.style, innermostModalDialog());
    });
    if (taken == OneAtATime<MessageBoxEvent>::Taken::Refused) wxLogWarning("%s", box.message);
    if (taken == OneAtATime<MessageBoxEvent>::Taken::Shown) releaseShutdownWhenIdle();
}

void GUIController::createMessageList()
{
    messageListDialog_ = new wxDialog();
    if (!wxXmlResource::Get()->LoadDialog(messageListDialog_, frame_, "ListMsgBox")) {
        messageListDialog_->Create(frame_, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                   wxCAPTION | wxRESIZE_BORDER | wxTAB_TRAVERSAL);
        new wxListCtrl(messageListDialog_, XRCID("mainListCtrl"), wxDefaultPosition, wxDefaultSize,
                       wxLC_REPORT | wxLC_NO_HEADER);
    }
    messageListDialog_->SetTitle(core::kProductDisplayName);
    if (auto* ok = XRCCTRL(*messageListDialog_, "okButton", wxButton))
        ok->Bind(wxEVT_BUTTON, &GUIController::onListMsgBoxOk, this);
    // A close box (a window manager may offer one all the same) acts as OK: the dialog's own
    // close would hide the list without emptying it, and the next message would not show it.
    messageListDialog_->Bind(wxEVT_CLOSE_WINDOW, &GUIController::onListMsgBoxClose, this);
    // So does Escape, which the toolkit gives only to a cancel or OK button of its own ids.
    messageListDialog_->SetEscapeId(XRCID("okButton"));
    messageList_ = XRCCTRL(*messageListDialog_, "mainListCtrl", wxListCtrl);
    messageList_->SetBackgroundColour(messageListDialog_->GetBackgroundColour());
    messageList_->InsertColumn(0, "Message", wxLIST_FORMAT_LEFT);
    messageListDialog_->SetSize(messageListDialog_->FromDIP(wxSize(550, 80)));
    messageListDialog_->CentreOnScreen();
    auto* icons = new wxImageList(24, 24, true);
    for (const char* name : kMessageIconResources) icons->Add(loadBitmap(name));
    messageList_->AssignImageList(icons, wxIMAGE_LIST_SMALL);
    showMessageList_ = true;
}

void GUIController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    MessageBoxEvent box;
    if (!ThreadEventBus::takePayload(event, box)) return;
    if (messageListDialog_ == nullptr) createMessageList();

    messageList_->InsertItem(messageListRows_++, messageRowText(box.message), messageIcon(box.style));
    messageList_->SetColumnWidth(0, wxLIST_AUTOSIZE);
    messageList_->Refresh();
    messageList_->SetFocus();
    if (showMessageList_) {
        showMessageList_ = false;
        messageListDialog_->Show(true);
        messageListDialog_->Raise();
    }
}

wxString GUIController::messageRowText(const wxString& message)
{
    // A row is one line. The list draws line breaks as spaces but sizes its column without
    // them, so a message ending in a line break ("...device.\n" with no detail after it) was
    // cut short with an ellipsis.
    wxString row = message;
    row.Replace("\r\n", " ");
    row.Replace("\n", " ");
    row.Replace("\r", " ");
    return row.Trim(true);
}

void GUIController::onListMsgBoxClose(wxCloseEvent&)
{
    wxCommandEvent ok;
    onListMsgBoxOk(ok);
}

void GUIController::onListMsgBoxOk(wxCommandEvent&)
{
    messageList_->DeleteAllItems();
    messageListRows_ = 0;
    messageListDialog_->Show(false);
    showMessageList_ = true;
    // The list is not modal, so the end-of-dialog hook does not see it go: as with System
    // Messages, nothing else would give the keyboard back.
    returnFocusToFrame();
}

// ---- Dialogs ------------------------------------------------------------------------------

void GUIController::onRequestDevicePassword(wxThreadEvent& event)
{
    RequestDevicePasswordPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    // A device already asked about is not asked about twice.
    if (passwordPrompts_.holds([&](const RequestDevicePasswordPayload& known) {
            return known.address == request.address && known.connectionId == request.connectionId;
        }))
        return;
    const auto taken = passwordPrompts_.take(
        request, [this](const RequestDevicePasswordPayload& shown) { askDevicePassword(*this, shown); });
    if (taken == OneAtATime<RequestDevicePasswordPayload>::Taken::Shown) releaseShutdownWhenIdle();
    if (taken == OneAtATime<RequestDevicePasswordPayload>::Taken::Refused)
        wxLogWarning("The device at address %u on connection %u asked for a password while %u other prompts were "
                     "waiting; it is not asked about",
                     unsigned(request.address), unsigned(request.connectionId), unsigned(kMaxWaitingPasswordPrompts));
}

void GUIController::onManageIgnores(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!ThreadEventBus::takePayload(event, request)) return;
    showManageIgnores(*this, request.connectionId);
}

void GUIController::onStartServerAdmin(wxThreadEvent& event)
{
    StartServerAdminPayload bundle;
    if (!ThreadEventBus::takePayload(event, bundle)) return;
    // The run's layout lives under one fixed name, and a server may send a bundle unasked: a
    // second run inside the first would take over the first one's layout and replies.
    if (administering_) {
        wxLogError("An administration bundle from connection %u arrived during another administration; it is dropped",
                   unsigned(bundle.connectionId));
        return;
    }
    administering_ = true;
    { ServerAdminController administration(frame_, bundle); }
    administering_ = false;
    releaseShutdownWhenIdle();
}

bool GUIController::modalRunOnStack() const
{
    return administering_ || menusShown_ > 0 || messageBoxes_.busy() || passwordPrompts_.busy() ||
           (dialogEndHook_ != nullptr && dialogEndHook_->running() > 0);
}

void GUIController::exitBegins()
{
    exiting_ = true;
    if (keyPrompt_ != nullptr && keyPrompt_->IsModal()) keyPrompt_->EndModal(wxID_CANCEL);
}

bool GUIController::holdShutdown()
{
    // The exit comes in the nested loop of whatever runs modally: the main window and its
    // dialogs destroyed from under a running dialog (About, Settings, a prompt) crashed the
    // program when the dialog's run came back to it. The dialogs end first, the boxes and
    // prompts still waiting their turn are dropped, and the exit goes on once the stack is
    // clear. (A toolkit's own message box, and a context menu, cannot be ended from here; they
    // stay until answered.)
    if (!modalRunOnStack()) return false;
    if (!shutdownHeld_) {
        exitBegins();
        if (administering_) ServerAdminController::endRunning("the client is exiting");
        messageBoxes_.dropWaiting();
        passwordPrompts_.dropWaiting();
    }
    shutdownHeld_ = true;
    endInnermostDialog();
    return true;
}

void GUIController::endInnermostDialog()
{
    // Only the innermost run can be ended: the toolkit ends the loop of a dialog only while
    // it is the one running, and an outer dialog ended under a prompt (Specify Hubs under its
    // Add prompt) was hidden with its run left going, so that the exit never came. The next
    // one out is ended once this one's run has returned (the dialog-end hook); a toolkit
    // message box cannot be ended from here and is waited for.
    wxDialog* innermost = dialogEndHook_ != nullptr ? dialogEndHook_->innermost() : nullptr;
    if (innermost == nullptr || !innermost->IsModal() || dynamic_cast<wxMessageDialogBase*>(innermost) != nullptr)
        return;
    innermost->EndModal(wxID_CANCEL);
}

void GUIController::releaseShutdownWhenIdle()
{
    if (!shutdownHeld_) return;
    if (modalRunOnStack()) {
        endInnermostDialog();
        return;
    }
    shutdownHeld_ = false;
    ThreadEventBus::post(EVT_SHUTDOWN_FINISH);
}

void GUIController::onSpecifyHubs(wxCommandEvent&)
{
    SpecifyHubsDialogController dialog(frame_, app_);
    dialog.run();
}

void GUIController::onReverseClients(wxCommandEvent&)
{
    wxArrayTreeItemIds selections;
    tree_->GetSelections(selections);
    for (const wxTreeItemId item : selections) {
        const auto* server = itemData<ConnectionTreeItemData>(tree_, item);
        if (server == nullptr) continue;
        const ConnectionEvent& connection = server->connection;
        const wxString version = wxString::Format("%u.%u.%u", unsigned(connection.serverMajor),
                                                  unsigned(connection.serverMinor), unsigned(connection.serverRevision));
        if (versionLessThan(version, "2.4.5")) {
            ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent("Requires version 2.4.5 or later of the Server",
                                                                         wxOK | wxICON_ERROR));
            continue;
        }
        ReverseClientsDialogController dialog(frame_, connection.connectionId, connection.serverSerial,
                                              connection.secure);
        dialog.run();
    }
}

void GUIController::onHotKeys(wxCommandEvent&)
{
    wxArrayTreeItemIds selections;
    tree_->GetSelections(selections);
    if (selections.empty()) return;
    const auto* device = itemData<DeviceTreeItemData>(tree_, selections[0]);
    if (device == nullptr) return;
    HotKeysController dialog(frame_, app_, device->device.serverSerial, device->device.address, device->device.product);
    dialog.run();
}

void GUIController::registerHotKeys()
{
    hotkeys::registerAll(*hotKeyPort_, hotKeys_, configValue(*app_, ConfigKeys::HotKeys));
}

void GUIController::setHotKeyPort(std::unique_ptr<hotkeys::Port> port)
{
    hotkeys::releaseAll(*hotKeyPort_, hotKeys_);
    hotKeyPort_ = std::move(port);
    registerHotKeys();
}

void GUIController::onHotKeysChanged(wxThreadEvent&)
{
    registerHotKeys();
}

void GUIController::onHotKey(wxKeyEvent& event)
{
    const hotkeys::Registered* key = hotkeys::find(hotKeys_, hotkeys::modifiersOf(event), event.GetKeyCode());
    if (key == nullptr) return;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId item = tree_->GetFirstChild(tree_->GetRootItem(), cookie); item.IsOk();
         item = tree_->GetNextChild(tree_->GetRootItem(), cookie)) {
        const auto* server = itemData<ConnectionTreeItemData>(tree_, item);
        if (server == nullptr || server->connection.serverSerial != key->serverSerial) continue;
        QualifiedAddressPayload request;
        request.address = key->address;
        request.connectionId = server->connection.connectionId;
        ThreadEventBus::postPayload(key->use ? EVT_USE_DEVICE_REQUEST : EVT_STOP_USING_DEVICE_REQUEST, request);
        return;
    }
}

void GUIController::onShowAbout(wxThreadEvent&)
{
    showAbout(*this);
}

void GUIController::onShowStatistics(wxThreadEvent&)
{
    if (statisticsViewer_ != nullptr || frame_ == nullptr) return;  // the open one stays as it is
    const int pingInterval = app_->configReadInt(ConfigKeys::PingInterval.path, ConfigKeys::PingInterval.fallback);
    statisticsViewer_ = new StatisticsViewer(frame_, pingInterval);
    statisticsViewer_->Show();
    statisticsViewer_->Bind(wxEVT_CLOSE_WINDOW, &GUIController::onStatisticsViewerClose, this);
    // It opens after the dialog that asked for it has closed and handed the keyboard back to
    // the main window, and a window just shown takes no keyboard of itself: the user who
    // asked for it from the keyboard could neither reach it nor close it with Escape.
    statisticsViewer_->Raise();
    statisticsViewer_->logCheckBox()->SetFocus();  // its only control
}

void GUIController::onStatisticsViewerClose(wxCloseEvent& event)
{
    event.Skip();
    if (statisticsViewer_ == nullptr) return;
    statisticsViewer_->Unbind(wxEVT_CLOSE_WINDOW, &GUIController::onStatisticsViewerClose, this);
    statisticsViewer_->Hide();
    statisticsViewer_->Destroy();
    statisticsViewer_ = nullptr;
    returnFocusToFrame();
}
