/*
 * Keeps the tree of device nodes and finds, loads, starts and unloads their drivers. Calls that
 * change nodes check their arguments and post a task to one worker thread, which runs tasks in
 * order; success therefore means queued, and waitIdle waits for the outcome. startNode picks a
 * service, loads its module and starts the devices, and enumerateChildren repeats this for the
 * children. Removal goes the other way and unloads a module with its last device. mutex_ guards
 * nodes and tables, queueMutex_ the queue; mutex_ is released before driver callbacks run, as
 * these may call back in.
 */
#include "platform/kernel/PnpManager.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/kernel/Device.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KernelNamespace.h"
#include "platform/kernel/KnownGuids.h"

namespace kernel {

namespace {

// Makes the key under which services, bindings and modules are stored, so that ASCII case does not
// matter. The cast to unsigned char is needed because tolower is undefined for most negative
// values.
std::string lowerKey(const KString& text)
{
    std::string key = toUtf8(text);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// A UTF-16 string property of a device, empty when it has none.
KString stringProperty(const Device* device, DeviceProperty property)
{
    size_t needed = 0;
    device->queryProperty(property, 0, nullptr, &needed);
    if (needed < sizeof(char16_t)) return KString();
    // One unit more than needed stays zero and ends the string even when the property brings no
    // terminator: 10 bytes give 5 units, so 6 are allocated.
    std::vector<char16_t> buffer(needed / sizeof(char16_t) + 1);
    if (!ntSuccess(device->queryProperty(property, needed, buffer.data(), &needed))) return KString();
    return KString(buffer.data());
}

}  // namespace

const char* deviceNodeStateName(DeviceNodeState state)
{
    switch (state) {
        case DeviceNodeState::Initialized: return "initialized";
        case DeviceNodeState::Started: return "started";
        case DeviceNodeState::NoDriver: return "no driver";
        case DeviceNodeState::Failed: return "failed";
        case DeviceNodeState::Removed: return "removed";
    }
    return "unknown";
}

// One loaded driver. It sits in modules_ while in use and moves to retired_ after its unload,
// until nothing refers to its code.
struct PnpManager::Module {
    KString service;
    void* handle = nullptr;  // null for an entry point linked into the process
    Driver* driver = nullptr;
    size_t devices = 0;
};

// One device in the tree, owned by nodes_; parent and children are plain pointers that
// removeNodeTree keeps in step. A root node has no physical device, and a node without a driver
// has no functional one.
struct PnpManager::Node {
    KString path;
    Node* parent = nullptr;
    std::vector<Node*> children;
    Device* pdo = nullptr;
    Device* fdo = nullptr;
    Module* module = nullptr;
    ChildList* list = nullptr;  // the parent's list that describes this child (dynamic children)
    std::shared_ptr<ChildList::Entry> entry;
    std::vector<KString> hardwareIds;
    std::vector<KString> compatibleIds;
    KString description;
    KString location;
    Guid classGuid = kGuidDeviceClassUsb;
    KString service;
    // Set by restartStack for setNodeService; findService then returns service without looking at
    // any binding.
    bool serviceForced = false;
    KString driverKey;
    DeviceNodeState state = DeviceNodeState::Initialized;
    DevicePowerState power = DevicePowerState::Unspecified;
    // These two flags tell removal which devices completed their start, so that the d0Exit and
    // selfManagedIoCleanup callbacks run only for those.
    bool pdoStarted = false;
    bool fdoStarted = false;
};

PnpManager& PnpManager::instance()
{
    static PnpManager* manager = new PnpManager();  // its thread may outlive static destruction
    return *manager;
}

void PnpManager::registerService(const KString& service, ServiceSource source, const Guid& classGuid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    services_[lowerKey(service)] = {std::move(source), classGuid};
}

void PnpManager::bindHardwareId(const KString& hardwareId, const KString& service)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bindings_[lowerKey(hardwareId)] = service;
}

void PnpManager::bindCompatibleIdPrefix(const KString& prefix, const KString& service)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A prefix bound again keeps its place in the list, which matters because findPrefixService
    // takes the first match in list order.
    for (auto& [bound, boundService] : prefixBindings_) {
        if (bound == lowerKey(prefix)) {
            boundService = service;
            return;
        }
    }
    prefixBindings_.emplace_back(lowerKey(prefix), service);
}

void PnpManager::setDriverSelector(DriverSelector selector)
{
    std::lock_guard<std::mutex> lock(mutex_);
    selector_ = std::move(selector);
}

void PnpManager::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(task));
    // The thread starts with the first task, and again with the first one after a shutdown, which
    // moves thread_ away and leaves stopping_ set.
    if (!thread_.joinable()) {
        stopping_ = false;
        thread_ = std::thread([this] { pnpThreadRoutine(); });
    }
    queueChanged_.notify_all();
}

// Runs tasks one at a time in the order posted, without holding queueMutex_, so that a task can
// post further ones. After 200 ms with nothing to do it looks for retired modules that can go,
// since the last outside reference to a driver may be dropped on another thread without any signal
// here.
void PnpManager::pnpThreadRoutine()
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    threadId_ = std::this_thread::get_id();
    for (;;) {
        bool woken = queueChanged_.wait_for(lock, std::chrono::milliseconds(200),
                                            [this] { return stopping_ || !queue_.empty(); });
        if (!woken) {
            lock.unlock();
            collectRetiredModules();
            lock.lock();
            continue;
        }
        // Reached with an empty queue only when stopping_ is set, so tasks queued before the stop
        // still run.
        if (queue_.empty()) break;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop; otherwise waitIdle could see an empty queue and
        // report idle before the task ran.
        busy_ = true;
        lock.unlock();
        task();
        lock.lock();
        busy_ = false;
        queueChanged_.notify_all();
    }
}

bool PnpManager::waitIdle(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    // The PnP thread would wait for its own task to end, so a call from there returns at once,
    // although work may be left.
    if (std::this_thread::get_id() == threadId_) return true;
    return queueChanged_.wait_for(lock, deadline, [this] { return queue_.empty() && !busy_; });
}

// Needs mutex_ held. After unlocking, the pointer can be relied on only on the PnP thread, since
// that is the thread that erases nodes.
PnpManager::Node* PnpManager::findLocked(const KString& instancePath) const
{
    for (const auto& node : nodes_) {
        if (equalsIgnoringCase(node->path, instancePath)) return node.get();
    }
    return nullptr;
}

PnpManager::Node* PnpManager::findByDeviceLocked(const Device* device) const
{
    for (const auto& node : nodes_) {
        if (node->fdo == device || node->pdo == device) return node.get();
    }
    return nullptr;
}

NtStatus PnpManager::createRootNode(const KString& deviceName, const std::vector<KString>& hardwareIds,
                                    KString* instancePath)
{
    if (deviceName.empty() || hardwareIds.empty() || deviceName.find(u'\\') != KString::npos) {
        return kStatusInvalidParameter;
    }
    Node* created;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        KString path;
        // Takes the lowest free number: with ROOT\X\0000 and ROOT\X\0001 present, the new node
        // becomes ROOT\X\0002.
        for (unsigned n = 0; n < 10000; ++n) {
            char number[8];
            std::snprintf(number, sizeof number, "%04u", n);
            path = u"ROOT\\" + deviceName + u"\\" + toKString(number);
            if (!findLocked(path)) break;
        }
        auto node = std::make_unique<Node>();
        node->path = path;
        node->hardwareIds = hardwareIds;
        created = node.get();
        nodes_.push_back(std::move(node));
    }
    if (instancePath) *instancePath = created->path;
    kernelPrint("PnP: created root node %s", toUtf8(created->path).c_str());
    post([this, created] { startNode(created); });
    return kStatusSuccess;
}

// The checks here only give the caller a status; restartStack looks the node up again by path,
// because an earlier task may have removed it.
NtStatus PnpManager::setNodeService(const KString& instancePath, const KString& service)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!findLocked(instancePath)) return kStatusNoSuchDevice;
        if (!services_.count(lowerKey(service))) return kStatusObjectNameNotFound;
    }
    post([this, instancePath, service] { restartStack(instancePath, &service); });
    return kStatusSuccess;
}

NtStatus PnpManager::restartNode(const KString& instancePath)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!findLocked(instancePath)) return kStatusNoSuchDevice;
    }
    post([this, instancePath] { restartStack(instancePath, nullptr); });
    return kStatusSuccess;
}

// Takes down what stands above the node's physical device and starts the node afresh, with
// forcedService when it is not null, or else with what findService now picks, which is still a
// service forced earlier. children is copied because removeNodeTree erases each child from
// node->children.
void PnpManager::restartStack(const KString& instancePath, const KString* forcedService)
{
    Node* node;
    std::vector<Node*> children;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        node = findLocked(instancePath);
        if (!node) return;
        children = node->children;
    }
    // Children and functional device go, the node itself (and its physical device) stays.
    for (auto it = children.rbegin(); it != children.rend(); ++it) removeNodeTree(*it);
    removeFunctionalDevice(node);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (forcedService) {
            node->service = *forcedService;
            node->serviceForced = true;
        }
        node->state = DeviceNodeState::Initialized;
    }
    startNode(node);
}

NtStatus PnpManager::removeNode(const KString& instancePath)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!findLocked(instancePath)) return kStatusNoSuchDevice;
    }
    post([this, instancePath] {
        Node* node;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            node = findLocked(instancePath);
        }
        // A dynamic child's description goes with it, as if its bus had reported it missing.
        if (node) removeNodeTree(node);
    });
    return kStatusSuccess;
}

NtStatus PnpManager::setPowerState(const KString& instancePath, DevicePowerState state)
{
    if (state == DevicePowerState::Unspecified || state == DevicePowerState::D3Final) return kStatusInvalidParameter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!findLocked(instancePath)) return kStatusNoSuchDevice;
    }
    post([this, instancePath, state] {
        Node* node;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            node = findLocked(instancePath);
        }
        // Tested on the PnP thread, as the node may have stopped or changed its power state since
        // the call was queued.
        if (!node || node->state != DeviceNodeState::Started || node->power == state) return;
        DevicePowerState previous = node->power;
        std::vector<Device*> stack;  // bottom (physical) to top (functional)
        if (node->pdo) stack.push_back(node->pdo);
        if (node->fdo) stack.push_back(node->fdo);
        // Power comes up from the physical device and goes down from the functional one, so the
        // upper driver's callback runs while the device below it is powered in both directions.
        if (state == DevicePowerState::D0) {
            for (Device* d : stack) {
                const auto& callbacks = d->settings().pnpPowerCallbacks();
                if (callbacks.d0Entry) callbacks.d0Entry(d, previous);
            }
        } else {
            for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
                const auto& callbacks = (*it)->settings().pnpPowerCallbacks();
                if (callbacks.d0Exit) callbacks.d0Exit(*it, state);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            node->power = state;
        }
        kernelPrint("PnP: %s power state D%d", toUtf8(node->path).c_str(),
                    state == DevicePowerState::D0 ? 0 : static_cast<int>(state) - 1);
    });
    return kStatusSuccess;
}

// Picks the service for a node; needs mutex_ held. The order is a forced service, the selector,
// exact bindings of hardware ids and then of compatible ids, and last the prefixes. Within a list
// the earlier id wins, and the result is empty when nothing matches. The selector runs under
// mutex_, which is not recursive, so it must not call methods here that lock it.
KString PnpManager::findService(const Node& node) const
{
    if (node.serviceForced) return node.service;
    // An installed driver package comes before the static bindings.
    if (selector_) {
        KString installed = selector_(node.hardwareIds, node.compatibleIds);
        if (!installed.empty()) return installed;
    }
    for (const auto* ids : {&node.hardwareIds, &node.compatibleIds}) {
        for (const KString& id : *ids) {
            auto it = bindings_.find(lowerKey(id));
            if (it != bindings_.end()) return it->second;
        }
    }
    return findPrefixService(node);
}

// Compares each compatible id in turn with all prefixes, so an earlier id beats an earlier prefix.
// A prefix bound as "USB\Class_08" is stored as "usb\class_08" and matches the id
// "USB\Class_08&SubClass_06".
KString PnpManager::findPrefixService(const Node& node) const
{
    for (const KString& id : node.compatibleIds) {
        for (const auto& [prefix, service] : prefixBindings_) {
            if (lowerKey(id).starts_with(prefix)) return service;
        }
    }
    return KString();
}

// Returns the module of a service, loading it when needed, or null on failure. A linked-in entry
// point is preferred to a module path. The driver's entry runs without mutex_, and the module
// enters modules_ only after the entry succeeded, so a failed load is tried anew next time.
PnpManager::Module* PnpManager::loadModule(const KString& service)
{
    ServiceSource source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto loaded = modules_.find(lowerKey(service));
        if (loaded != modules_.end()) return loaded->second.get();
        auto it = services_.find(lowerKey(service));
        if (it == services_.end()) {
            kernelPrint("PnP: no service %s", toUtf8(service).c_str());
            return nullptr;
        }
        source = it->second.first;
    }
    auto module = std::make_unique<Module>();
    module->service = service;
    DriverEntryRoutine entry = source.entry;
    if (!entry) {
        // RTLD_NOW makes an unresolved symbol fail here instead of at a first call later, and
        // RTLD_LOCAL keeps the modules' symbols apart, such as the entry name they share.
        module->handle = ::dlopen(source.modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module->handle) {
            const char* why = ::dlerror();
            kernelPrint("PnP: cannot load %s: %s", source.modulePath.c_str(), why ? why : "unknown error");
            return nullptr;
        }
        entry = reinterpret_cast<DriverEntryRoutine>(::dlsym(module->handle, kDriverEntrySymbol));
        if (!entry) {
            kernelPrint("PnP: %s has no %s", source.modulePath.c_str(), kDriverEntrySymbol);
            ::dlclose(module->handle);
            return nullptr;
        }
    }
    DriverEntryArguments arguments;
    arguments.serviceName = service;
    arguments.registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
    NtStatus status = entry(arguments, &module->driver);
    if (!ntSuccess(status) || !module->driver) {
        kernelPrint("PnP: driver entry of %s failed, status 0x%08x", toUtf8(service).c_str(), status);
        if (module->driver) module->driver->unload();
        if (module->handle) ::dlclose(module->handle);
        return nullptr;
    }
    kernelPrint("PnP: loaded service %s", toUtf8(service).c_str());
    module->driver->reference();  // released with the module's code, see collectRetiredModules
    Module* result = module.get();
    std::lock_guard<std::mutex> lock(mutex_);
    modules_[lowerKey(service)] = std::move(module);
    return result;
}

// Unloads a driver that no node uses any more. The module leaves modules_ first, so a later
// loadModule makes a new one, and then waits in retired_, because objects of the driver can
// outlive its unload.
void PnpManager::releaseModule(Module* module)
{
    std::unique_ptr<Module> owned;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = modules_.find(lowerKey(module->service));
        if (it == modules_.end() || it->second.get() != module) return;
        owned = std::move(it->second);
        modules_.erase(it);
    }
    owned->driver->unload();
    kernelPrint("PnP: unloaded service %s", toUtf8(owned->service).c_str());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retired_.push_back(std::move(owned));
    }
    collectRetiredModules();
}

void PnpManager::collectRetiredModules()
{
    // Objects of a driver (contexts, callbacks) hold code of its module until their memory is
    // freed; every such object keeps the driver object's memory alive. Only ours is left once
    // nothing of the driver remains: then the module may go.
    std::vector<std::unique_ptr<Module>> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            if ((*it)->driver->referenceCount() == 1) {
                done.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Done after unlocking, because the last dereference runs the driver object's destroy
    // callback. dlclose has to follow it, as that callback may lie in the module.
    for (auto& module : done) {
        module->driver->dereference();
        if (module->handle) ::dlclose(module->handle);
        kernelPrint("PnP: released the code of service %s", toUtf8(module->service).c_str());
    }
}

// Brings a node up on the PnP thread: service, module, functional device and driver key, then the
// start of both devices and the children. A step that fails leaves the node Failed; a functional
// device already added then stays on the node, with fdoStarted false, until removeFunctionalDevice
// takes it away. Without a service only the physical device is started, and the state becomes
// NoDriver.
void PnpManager::startNode(Node* node)
{
    KString service;
    Guid classGuid = node->classGuid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        service = findService(*node);
        auto it = services_.find(lowerKey(service));
        if (it != services_.end()) classGuid = it->second.second;
    }
    auto setState = [&](DeviceNodeState state) {
        std::lock_guard<std::mutex> lock(mutex_);
        node->state = state;
    };
    auto startDevice = [](Device* device) {
        // A failing d0Entry skips selfManagedIoInit, and the caller gets the first error.
        const auto& callbacks = device->settings().pnpPowerCallbacks();
        NtStatus status = kStatusSuccess;
        if (callbacks.d0Entry) status = callbacks.d0Entry(device, DevicePowerState::D3);
        if (ntSuccess(status) && callbacks.selfManagedIoInit) status = callbacks.selfManagedIoInit(device);
        return status;
    };

    Module* module = nullptr;
    Device* fdo = nullptr;
    if (!service.empty()) {
        module = loadModule(service);
        if (!module) {
            setState(DeviceNodeState::Failed);
            return;
        }
        NtStatus status = module->driver->addDevice(node->path, &fdo);
        if (!ntSuccess(status) || !fdo) {
            kernelPrint("PnP: device add of %s for %s failed, status 0x%08x", toUtf8(service).c_str(),
                        toUtf8(node->path).c_str(), status);
            if (fdo) fdo->deleteObject();
            // Other nodes may still run on this module, so it is released only when its count is
            // 0, as after a load made just for this node.
            if (module->devices == 0) releaseModule(module);
            setState(DeviceNodeState::Failed);
            return;
        }
        ++module->devices;
        KString driverKey;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The lowest number of the class that no node uses, as a class's keys are reused.
            for (unsigned n = 0; n < 10000; ++n) {
                char number[8];
                std::snprintf(number, sizeof number, "%04u", n);
                // The key is the class GUID and a four-digit number; with 0000 and 0002 taken in
                // the class, the node gets 0001.
                driverKey = classGuid.toString() + u"\\" + toKString(number);
                bool taken = false;
                for (const auto& other : nodes_) taken = taken || equalsIgnoringCase(other->driverKey, driverKey);
                if (!taken) break;
            }
            node->module = module;
            node->fdo = fdo;
            node->service = service;
            node->classGuid = classGuid;
            node->driverKey = driverKey;
        }
        fdo->setProperty(DeviceProperty::DriverKeyName, driverKey);
        if (node->pdo) node->pdo->setProperty(DeviceProperty::DriverKeyName, driverKey);
    }
    // The bus driver's physical device starts first, then the driver above it.
    if (node->pdo) {
        NtStatus status = startDevice(node->pdo);
        if (!ntSuccess(status)) {
            kernelPrint("PnP: start of %s failed, status 0x%08x", toUtf8(node->path).c_str(), status);
            setState(DeviceNodeState::Failed);
            return;
        }
        node->pdoStarted = true;
        node->pdo->setInterfacesEnabled(true);
    }
    if (fdo) {
        NtStatus status = startDevice(fdo);
        if (!ntSuccess(status)) {
            kernelPrint("PnP: start of %s on %s failed, status 0x%08x", toUtf8(service).c_str(),
                        toUtf8(node->path).c_str(), status);
            setState(DeviceNodeState::Failed);
            return;
        }
        node->fdoStarted = true;
        fdo->setInterfacesEnabled(true);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        node->state = fdo ? DeviceNodeState::Started : DeviceNodeState::NoDriver;
        node->power = DevicePowerState::D0;
    }
    kernelPrint("PnP: started %s%s%s", toUtf8(node->path).c_str(), fdo ? " on " : " without a driver",
                toUtf8(service).c_str());
    if (fdo) enumerateChildren(node);
}

// Brings the children of a bus in line with what its driver reported. Static children are taken
// out of staticPending_, so a later call does not add them again. In the child list, removals are
// done before creations, which lets a new child reuse the path of a removed one without being
// refused as a duplicate. A bus that is not started is skipped and served when startNode calls
// this at its end.
void PnpManager::enumerateChildren(Node* node)
{
    Device* bus = node->fdo;
    if (!bus || node->state != DeviceNodeState::Started) return;
    std::vector<Device*> statics;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = staticPending_.find(bus);
        if (it != staticPending_.end()) {
            statics = std::move(it->second);
            staticPending_.erase(it);
        }
    }
    for (Device* child : statics) addChildNode(node, child, nullptr);
    ChildList* list = bus->defaultChildList();
    if (!list) return;
    std::vector<std::shared_ptr<ChildList::Entry>> toCreate, toRemove;
    list->pendingChanges(&toCreate, &toRemove);
    for (auto& entry : toRemove) {
        Node* child = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Node* c : node->children) {
                if (c->entry == entry) child = c;
            }
        }
        if (child) {
            removeNodeTree(child);  // releases the entry
        } else {
            list->releaseEntry(entry);
        }
    }
    for (auto& entry : toCreate) {
        Device* pdo = list->createChildDevice(entry);
        if (pdo) addChildNode(node, pdo, entry);
    }
}

// Makes a node for a physical device and starts it, which also enumerates its own children, so a
// subtree comes up depth first. Ids and texts are copied now, and later changes on the device do
// not reach the node. entry is null for a static child. Paths must be unique: a second device with
// the same path is deleted and its entry marked as failed.
void PnpManager::addChildNode(Node* parent, Device* pdo, std::shared_ptr<ChildList::Entry> entry)
{
    auto child = std::make_unique<Node>();
    child->path = pdo->instancePath();
    child->parent = parent;
    child->pdo = pdo;
    child->entry = entry;
    child->list = entry ? parent->fdo->defaultChildList() : nullptr;
    child->hardwareIds = pdo->settings().hardwareIds();
    child->compatibleIds = pdo->settings().compatibleIds();
    child->description = stringProperty(pdo, DeviceProperty::DeviceDescription);
    child->location = stringProperty(pdo, DeviceProperty::LocationInformation);
    Node* added = child.get();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (findLocked(child->path)) {
            added = nullptr;
        } else {
            parent->children.push_back(added);
            nodes_.push_back(std::move(child));
        }
    }
    if (!added) {
        kernelPrint("PnP: a second child named %s was refused", toUtf8(pdo->instancePath()).c_str());
        pdo->deleteObject();
        if (entry) entry->failed = true;
        return;
    }
    startNode(added);
}

// Removes a node with everything below it, the last child first. On return the node is freed, and
// callers must not use the pointer again. The recursion works on a copy of children, since each
// call erases its node from the parent's list.
void PnpManager::removeNodeTree(Node* node)
{
    std::vector<Node*> children;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        children = node->children;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) removeNodeTree(*it);

    removeFunctionalDevice(node);
    if (Device* pdo = node->pdo) {
        const PnpPowerCallbacks& callbacks = pdo->settings().pnpPowerCallbacks();
        pdo->setInterfacesEnabled(false);
        pdo->stopAcceptingRequests();
        if (node->pdoStarted && callbacks.selfManagedIoCleanup) callbacks.selfManagedIoCleanup(pdo);
        if (node->pdoStarted && callbacks.d0Exit) callbacks.d0Exit(pdo, DevicePowerState::D3Final);
        pdo->deleteObject();
        // The entry goes back to the list only after its device is deleted; static children have
        // neither.
        if (node->list && node->entry) node->list->releaseEntry(node->entry);
    }
    kernelPrint("PnP: removed %s", toUtf8(node->path).c_str());
    std::unique_ptr<Node> owned;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (node->parent) std::erase(node->parent->children, node);
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
            if (it->get() == node) {
                owned = std::move(*it);
                nodes_.erase(it);
                break;
            }
        }
    }
}

// Takes the functional device off a node and leaves the node and its physical device, so that
// restartStack can start it again. For a device whose start failed the two power callbacks are
// skipped, but it is still deleted and its module counted down. A node without a functional device
// is left as it is.
void PnpManager::removeFunctionalDevice(Node* node)
{
    Device* fdo = node->fdo;
    if (!fdo) return;
    const PnpPowerCallbacks& callbacks = fdo->settings().pnpPowerCallbacks();
    if (node->fdoStarted && callbacks.d0Exit) callbacks.d0Exit(fdo, DevicePowerState::D3Final);
    fdo->setInterfacesEnabled(false);
    fdo->stopAcceptingRequests();
    if (node->fdoStarted && callbacks.selfManagedIoCleanup) callbacks.selfManagedIoCleanup(fdo);
    if (fdo->defaultChildList()) fdo->defaultChildList()->releaseAll();
    fdo->deleteObject();
    Module* module;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Static children that got no node yet are dropped with their bus, whose address could
        // later belong to another device.
        staticPending_.erase(fdo);
        node->fdo = nullptr;
        node->fdoStarted = false;
        module = node->module;
        node->module = nullptr;
    }
    if (module && --module->devices == 0) releaseModule(module);
}

// busDevice may be deleted before the task runs, so it is only compared with the nodes' pointers,
// and nothing happens when no node has it. A match on a physical device is ignored, since children
// belong to the functional one.
void PnpManager::invalidateBusRelations(Device* busDevice)
{
    post([this, busDevice] {
        Node* node;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            node = findByDeviceLocked(busDevice);
        }
        if (node && node->fdo == busDevice) enumerateChildren(node);
    });
}

// Records the child first and queues the enumeration after it, so the task finds it. If the bus
// has not started by then, the child waits in staticPending_ until startNode enumerates.
NtStatus PnpManager::addStaticChild(Device* busDevice, Device* child)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        staticPending_[busDevice].push_back(child);
    }
    invalidateBusRelations(busDevice);
    return kStatusSuccess;
}

// Returns null both for an unknown device and for a root node, which has no physical device.
Device* PnpManager::physicalDeviceOf(const Device* functionalDevice) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& node : nodes_) {
        if (node->fdo == functionalDevice) return node->pdo;
    }
    return nullptr;
}

// Copies a node into a plain description; needs mutex_ held. Parent and children are given as
// paths, so the result stays usable after the nodes are gone.
DeviceNodeInfo PnpManager::describeLocked(const Node& node) const
{
    DeviceNodeInfo info;
    info.instancePath = node.path;
    if (node.parent) info.parentPath = node.parent->path;
    for (const Node* child : node.children) info.children.push_back(child->path);
    info.hardwareIds = node.hardwareIds;
    info.compatibleIds = node.compatibleIds;
    info.description = node.description;
    info.location = node.location;
    // A root-enumerated node has no bus driver below it: its own driver tells what it is.
    if (node.pdo) {
        info.capabilities = node.pdo->pnpCapabilities();
    } else if (node.fdo) {
        info.capabilities = node.fdo->pnpCapabilities();
    }
    info.classGuid = node.classGuid;
    info.service = node.service;
    info.driverKey = node.driverKey;
    info.state = node.state;
    info.powerState = node.power;
    for (const Device* device : {node.pdo, node.fdo}) {
        if (!device) continue;
        for (const DeviceInterfaceEntry& e : KernelNamespace::instance().interfacesOf(device)) {
            info.interfaces.emplace_back(
                KernelNamespace::interfaceLinkName(device, e.interfaceClass, e.referenceString), e.enabled);
        }
    }
    return info;
}

std::vector<DeviceNodeInfo> PnpManager::nodes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceNodeInfo> all;
    for (const auto& node : nodes_) all.push_back(describeLocked(*node));
    return all;
}

std::optional<DeviceNodeInfo> PnpManager::node(const KString& instancePath) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Node* found = findLocked(instancePath);
    if (!found) return std::nullopt;
    return describeLocked(*found);
}

std::vector<KString> PnpManager::interfaceLinks(const Guid& interfaceClass) const
{
    return KernelNamespace::instance().interfaceLinks(interfaceClass);
}

// Removes all trees, stops the thread and releases the modules that can go. The removals run as a
// task behind the work already queued. Only root nodes are collected, because removeNodeTree frees
// the children along with them, and a list of all nodes would be left with dangling pointers.
void PnpManager::shutdown()
{
    post([this] {
        std::vector<Node*> roots;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& node : nodes_) {
                if (!node->parent) roots.push_back(node.get());
            }
        }
        for (auto it = roots.rbegin(); it != roots.rend(); ++it) removeNodeTree(*it);
    });
    waitIdle(std::chrono::hours(1));
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = true;
        queueChanged_.notify_all();
        // The thread needs queueMutex_ to see stopping_ and end, so it is moved out here and
        // joined without the lock.
        finished = std::move(thread_);
    }
    if (finished.joinable()) finished.join();
    collectRetiredModules();  // what is still referenced now stays mapped for good
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Thread ids can be reused; without this reset waitIdle could take another thread for the PnP
    // thread and return at once.
    threadId_ = std::thread::id();
}

}  // namespace kernel
