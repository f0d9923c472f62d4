#pragma once

#include "core/Controller.h"
#include "core/MessageBoxEvent.h"
#include "core/OneAtATime.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/ThreadEventBindings.h"
#include "gui/HotKeys.h"

#include <wx/icon.h>
#include <wx/treebase.h>

#include <functional>
#include <memory>
#include <vector>

class CustomLogViewerController;
class DialogEndHook;
class DeviceTreeItemData;
class StatisticsViewer;
class TreeItemData;
class TwuiTaskbarIcon;
class GUIFrame;
class wxCloseEvent;
class wxCommandEvent;
class wxDialog;
class wxImageHandler;
class wxKeyEvent;
class wxListCtrl;
class wxMemoryFSHandler;
class wxMenu;
class wxSizeEvent;
class wxThreadEvent;
class wxTreeCtrl;
class wxTreeEvent;

// The controller of the graphical client: the main window with its tree of servers and
// devices, the menus, the message boxes and (later) the taskbar icon and the dialogs. It
// never talks to connections or the driver: every action leaves as a thread event and every
// change it shows arrives as one. Everything here runs on the main thread.
class GUIController : public Controller {
public:
    // Single message boxes open one at a time: one that comes while another is open waits
    // for it to close, and past this many waiting the text goes to the log only.
    static constexpr size_t kMaxWaitingMessageBoxes = 10;
    // Device password prompts likewise; a device already asked about is not asked about twice.
    static constexpr size_t kMaxWaitingPasswordPrompts = 10;

    // Builds the main window from the localised layout; does not show it.
    GUIController(const wxString& logPath, Application* app, bool adminFlag);
    ~GUIController() override;

    // Shows the main window unless it is to start hidden (-g, or "/General/AutoMinimize").
    void run() override;
    // Stops taking events, saves the window's position and destroys the window.
    void shutdown() override;
    // While a dialog, box, prompt, context menu or server administration runs on the stack:
    // ends what can be ended, and posts EVT_SHUTDOWN_FINISH once the stack is clear.
    bool holdShutdown() override;
    void exitBegins() override;
    // The core's questions and password prompts, in modal boxes.
    int askQuestion(const wxString& caption, const wxString& question, long style) override;
    bool askPassword(const wxString& caption, const wxString& prompt, wxString& password) override;

    // The PNG picture of an embedded resource as an icon.
    static wxIcon loadIcon(const wxString& resource);
    // The same picture as a bitmap (invalid when the resource is missing or not a PNG).
    static wxBitmap loadBitmap(const wxString& resource);

    // Thread events.
    void onConnectionEvent(wxThreadEvent& event);
    void onDeviceEvent(wxThreadEvent& event);
    void onDeviceComPort(wxThreadEvent& event);
    void onTreeRootStatus(wxThreadEvent& event);
    void onShowMainWindow(wxThreadEvent& event);
    void onHideMainWindow(wxThreadEvent& event);
    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);
    void onShowAbout(wxThreadEvent& event);
    void onShowStatistics(wxThreadEvent& event);
    void onStatisticsViewerClose(wxCloseEvent& event);

    // Uses, releases or (administrator) takes over the selected devices, as the focused one
    // decides.
    void useSelectedDevices();

    // Sets the check marks, enabled states and labels of a menu for the item it is shown
    // for (the clicked server or device; the root menu needs none).
    void prepareRootMenu();
    void prepareServerMenu(const wxTreeItemId& item);
    void prepareDeviceMenu(const wxTreeItemId& item);
    // Shows a prepared context menu; by default at the mouse position over the tree.
    void setMenuPresenter(std::function<void(wxMenu*)> presenter) { menuPresenter_ = std::move(presenter); }

    // Dialogs.
    void onRequestDevicePassword(wxThreadEvent& event);
    void onManageIgnores(wxThreadEvent& event);
    // The server's administration bundle: the whole administration run, until it ends. One run
    // at a time: a bundle that arrives during a run is dropped with a log line.
    void onStartServerAdmin(wxThreadEvent& event);
    void showDeviceProperties(const DeviceTreeItemData& device);

    // The server item of a connection (invalid when the tree has none).
    wxTreeItemId findServerItem(uint16_t connectionId) const;
    Application* application() const { return app_; }

    // The dialogs that the menus open.
    void onSpecifyHubs(wxCommandEvent& event);
    void onReverseClients(wxCommandEvent& event);
    void onHotKeys(wxCommandEvent& event);

    // Hot keys: (re)registers the stored set; a press posts its device's request.
    void registerHotKeys();
    void onHotKeysChanged(wxThreadEvent& event);
    void onHotKey(wxKeyEvent& event);
    // Replaces the system's registration (tests) and registers the stored set through it.
    void setHotKeyPort(std::unique_ptr<hotkeys::Port> port);
    const std::vector<hotkeys::Registered>& registeredHotKeys() const { return hotKeys_; }

    // What tests look at.
    TwuiTaskbarIcon* taskbarIcon() const { return taskbarIcon_; }
    GUIFrame* frame() const { return frame_; }
    wxTreeCtrl* tree() const { return tree_; }
    wxDialog* messageListDialog() const { return messageListDialog_; }
    wxMenu* rootMenu() const { return rootMenu_; }
    wxMenu* serverMenu() const { return serverMenu_; }
    wxMenu* deviceMenu() const { return deviceMenu_; }
    CustomLogViewerController* logViewer() const { return logViewer_.get(); }
    StatisticsViewer* statisticsViewer() const { return statisticsViewer_; }

private:
    void buildImageList();
    void placeFrame();
    void bindWindowHandlers();

    void onSize(wxSizeEvent& event);
    // After a dialog, box or window closed (every modal one through dialogEndHook_): the
    // shown main window takes the keyboard back, unless another dialog still runs over it.
    void returnFocusToFrame();
    // Whether a modal dialog, box or prompt, or a server's administration, runs on the main
    // thread's stack (the exit must not take the windows and this controller from under it).
    bool modalRunOnStack() const;
    // Once nothing runs on the stack any more, the held exit goes on.
    void releaseShutdownWhenIdle();
    // Ends the innermost modal dialog, unless its run is ending already or it is a box.
    void endInnermostDialog();
    void onClose(wxCloseEvent& event);
    void onTreeItemRightClick(wxTreeEvent& event);
    void onTreeItemCollapsed(wxTreeEvent& event);
    void onTreeItemActivated(wxTreeEvent& event);
    void onTreeSelectionChanged(wxTreeEvent& event);
    void onListMsgBoxOk(wxCommandEvent& event);
    void onListMsgBoxClose(wxCloseEvent& event);
    // The text of a message as one row of the message list.
    static wxString messageRowText(const wxString& message);

    void replaceItemData(const wxTreeItemId& item, TreeItemData* data);
    wxTreeItemId findDeviceItem(const wxTreeItemId& server, uint32_t address, uint16_t connectionId) const;
    void createMessageList();

    // The context menus (GUIMenus.cpp).
    void applyShowMenuItems(wxMenu* menu, const wxString& menuName);
    void bindMenuCommands();
    void popupRootMenu();
    void popupServerMenu(const wxTreeItemId& item);
    void popupDeviceMenu(const wxTreeItemId& item);
    void popupMenu(wxMenu* menu);
    void onMenuCommand(wxCommandEvent& event);
    void onCharHook(wxKeyEvent& event);
    void onIgnoreDevice();
    void onCustomEventHandler();
    void postAutoUseToggle(int eventId);
    void postAutoUseHubToggles();
    void useAllOnSelectedServers();
    void toggleAlwaysOnTop();
    void showMenuForFocusedItem();
    void enterCustomCommand();
    void forgetFocusedDevicePassword();
    static bool isTreeNavigationKey(int key);
    void startKeyboardAtRoot();
    wxString qualifiedServerName(const wxString& name, const wxString& serial, const wxString& interfaceName) const;
    std::vector<DeviceTreeItemData> selectedDevices() const;

    // The dialogs that menu commands open (GUIDialogs.cpp).
    void onSpecifyHubs();
    void onSettings();
    void onReverseClients(const wxTreeItemId& server);
    void onServerProperties(const wxTreeItemId& server);
    void onHotKeys(const DeviceTreeItemData& device);

    void restartTaskbarAnimation();

    ThreadEventBindings bindings_;
    TwuiTaskbarIcon* taskbarIcon_ = nullptr;
    std::function<void(wxMenu*)> menuPresenter_;
    GUIFrame* frame_ = nullptr;
    wxTreeCtrl* tree_ = nullptr;
    bool startMinimized_ = false;
    wxMenu* rootMenu_ = nullptr;
    wxMenu* serverMenu_ = nullptr;
    wxMenu* deviceMenu_ = nullptr;
    wxDialog* messageListDialog_ = nullptr;  // a child of the frame, made with the first listed message
    wxListCtrl* messageList_ = nullptr;
    int messageListRows_ = 0;
    OneAtATime<MessageBoxEvent> messageBoxes_{kMaxWaitingMessageBoxes};
    OneAtATime<RequestDevicePasswordPayload> passwordPrompts_{kMaxWaitingPasswordPrompts};
    bool showMessageList_ = false;
    bool administering_ = false;
    bool shutdownHeld_ = false;      // the exit waits for the dialogs on the stack to end
    int menusShown_ = 0;             // context menus that run their loop now
    bool exiting_ = false;           // the exit has begun: no more key prompts
    wxDialog* keyPrompt_ = nullptr;  // the key password prompt that runs, if any
    wxImageHandler* pngHandler_ = nullptr;  // registered here (nullptr when one was there before)
    wxMemoryFSHandler* memoryFileSystemHandler_ = nullptr;
    std::unique_ptr<hotkeys::Port> hotKeyPort_;
    std::vector<hotkeys::Registered> hotKeys_;
    std::unique_ptr<CustomLogViewerController> logViewer_;
    std::unique_ptr<DialogEndHook> dialogEndHook_;
    StatisticsViewer* statisticsViewer_ = nullptr;  // the one open statistics window
};
