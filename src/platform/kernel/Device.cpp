/*
 * Builds device objects from a DeviceInit, answers questions about identity, capabilities and
 * properties, delivers requests to the default queue and winds the device down on removal. mutex_
 * guards the queues, flags, capabilities and properties; rundownMutex_ guards the count of running
 * callbacks and the list of sent requests. Each callback is bracketed by enterCallback and
 * leaveCallback, or by completedSent and leaveCallback for a sent request. stopAcceptingRequests
 * closes the entrances first and then waits in runDown until both the count and the list allow the
 * device to go.
 */
#include "platform/kernel/Device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/kernel/ChildList.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/PnpManager.h"
#include "platform/kernel/Request.h"

namespace kernel {

namespace {

// The prefix a node gives children without an instance id of their own: stable for the same
// parent node, distinct for different ones.
KString parentIdPrefix(const KString& parentInstancePath)
{
    // Unsigned arithmetic wraps modulo 2^32, so the same path gives the same hash on every run.
    uint32_t hash = 2166136261u;
    for (char16_t c : parentInstancePath) {
        hash ^= c;
        hash *= 16777619u;
    }
    size_t depth = 1;
    for (char16_t c : parentInstancePath) depth += (c == u'&') ? 1 : 0;
    char text[32];
    // A parent path without '&' gives "2&", eight hex digits and "&0"; one with three '&' starts
    // with 5. The longest result, a 20-digit count plus 11 more characters, fills the 32 bytes
    // exactly with its NUL.
    std::snprintf(text, sizeof text, "%zu&%08x&0", depth + 1, hash);
    return toKString(text);
}

// UseDefault means "no change", so a value once set can be replaced by another but not returned to
// the default.
TriState merged(TriState current, TriState update)
{
    return update == TriState::UseDefault ? current : update;
}

// Appends `text` with its terminating NUL, as UTF-16 bytes.
void appendString(std::vector<uint8_t>* bytes, const KString& text)
{
    const auto* data = reinterpret_cast<const uint8_t*>(text.c_str());
    // The size counts UTF-16 units plus the NUL: a three-character text adds (3 + 1) * 2 = 8
    // bytes.
    bytes->insert(bytes->end(), data, data + (text.size() + 1) * sizeof(char16_t));
}

// Prefers the text in the default locale, then the first one given; null when there are none. The
// pointer is into `settings` and lives no longer than its texts.
const DeviceText* textFor(const DeviceInit& settings)
{
    const auto& texts = settings.deviceTexts();
    for (const DeviceText& t : texts) {
        if (t.localeId == settings.defaultLocale()) return &t;
    }
    return texts.empty() ? nullptr : &texts.front();
}

}  // namespace

NtStatus Device::create(DeviceInit* init, const ObjectAttributes& attributes, Device** device)
{
    // One init makes one device. created_ is set only at the very end, so a failed attempt does
    // not use the init up.
    if (!init || init->createdDevice()) return kStatusInvalidDeviceState;
    if (init->isPhysical() && init->deviceId().empty()) return kStatusInvalidDeviceState;
    auto* created = new Device();
    // The device keeps its own copy, so later changes to the init do not reach it.
    created->settings_ = *init;
    ObjectAttributes linked = attributes;
    if (!linked.parent) {
        linked.parent = init->isPhysical() ? static_cast<Object*>(init->parent()) : init->driver();
    }
    NtStatus status = created->attach(linked);
    if (!ntSuccess(status)) return status;
    if (!init->name().empty()) {
        status = KernelNamespace::instance().addDeviceName(init->name(), created);
        if (!ntSuccess(status)) {
            // From here on the device is attached to its parent, so a failure has to undo that
            // through deleteObject.
            created->deleteObject();
            return status;
        }
    }
    if (init->hasDefaultChildList()) {
        ObjectAttributes listAttributes;
        listAttributes.parent = created;
        status = ChildList::create(created, init->defaultChildListConfig(), listAttributes, &created->defaultChildList_);
        if (!ntSuccess(status)) {
            created->deleteObject();
            return status;
        }
    }
    init->created_ = created;
    *device = created;
    return kStatusSuccess;
}

KString Device::instancePath() const
{
    if (!isPhysical()) return settings_.instancePath();
    KString instanceId = settings_.instanceId();
    // For address 3 under a parent path without '&', the instance id is "2&", the hash and "&0&3".
    // An unset address is written as 0, just like a real address of 0. The parent's path may be
    // derived in the same way, up the tree. Must not be called with mutex_ held, because
    // pnpCapabilities locks it.
    if (instanceId.empty()) {
        uint32_t address = pnpCapabilities().address;
        char text[16];
        std::snprintf(text, sizeof text, "&%u", address == kCapabilityUseDefault ? 0u : address);
        instanceId = parentIdPrefix(parentDevice()->instancePath()) + toKString(text);
    }
    return settings_.deviceId() + u"\\" + instanceId;
}

NtStatus Device::createSymbolicLink(const KString& link)
{
    return KernelNamespace::instance().addSymbolicLink(link, this);
}

NtStatus Device::createDeviceInterface(const Guid& interfaceClass, const KString* referenceString)
{
    return KernelNamespace::instance().addInterface(this, interfaceClass, referenceString ? *referenceString : u"");
}

bool Device::setInterfaceState(const Guid& interfaceClass, const KString* referenceString, bool enabled)
{
    return KernelNamespace::instance().setInterfaceState(this, interfaceClass, referenceString, enabled);
}

void Device::setInterfacesEnabled(bool enabled)
{
    KernelNamespace::instance().setAllInterfacesState(this, enabled);
}

std::vector<DeviceInterfaceEntry> Device::interfaces() const
{
    return KernelNamespace::instance().interfacesOf(this);
}

void Device::setBusInformationForChildren(const BusInformation& information)
{
    std::lock_guard<std::mutex> lock(mutex_);
    childBusInformation_ = information;
}

std::optional<BusInformation> Device::busInformationForChildren() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return childBusInformation_;
}

bool Device::busInformation(BusInformation* information) const
{
    if (!isPhysical()) return false;
    // This takes the parent's lock, not this device's, and yields a copy: later changes at the
    // parent show only in a new call.
    std::optional<BusInformation> fromParent = parentDevice()->busInformationForChildren();
    if (!fromParent) return false;
    *information = *fromParent;
    return true;
}

// Calls add up: after one that sets address 3, another that sets only `removable` leaves the
// address at 3.
void Device::setPnpCapabilities(const PnpCapabilities& c)
{
    std::lock_guard<std::mutex> lock(mutex_);
    PnpCapabilities& mine = pnpCapabilities_;
    mine.removable = merged(mine.removable, c.removable);
    mine.uniqueId = merged(mine.uniqueId, c.uniqueId);
    mine.surpriseRemovalOk = merged(mine.surpriseRemovalOk, c.surpriseRemovalOk);
    if (c.address != kCapabilityUseDefault) mine.address = c.address;
    if (c.uiNumber != kCapabilityUseDefault) mine.uiNumber = c.uiNumber;
}

void Device::setPowerCapabilities(const PowerCapabilities& c)
{
    std::lock_guard<std::mutex> lock(mutex_);
    PowerCapabilities& mine = powerCapabilities_;
    mine.deviceD1 = merged(mine.deviceD1, c.deviceD1);
    mine.deviceD2 = merged(mine.deviceD2, c.deviceD2);
    mine.wakeFromD0 = merged(mine.wakeFromD0, c.wakeFromD0);
    mine.wakeFromD1 = merged(mine.wakeFromD1, c.wakeFromD1);
    mine.wakeFromD2 = merged(mine.wakeFromD2, c.wakeFromD2);
    mine.wakeFromD3 = merged(mine.wakeFromD3, c.wakeFromD3);
    if (c.deviceWake != DevicePowerState::Unspecified) mine.deviceWake = c.deviceWake;
    if (c.systemWake != SystemPowerState::Unspecified) mine.systemWake = c.systemWake;
}

PnpCapabilities Device::pnpCapabilities() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pnpCapabilities_;
}

PowerCapabilities Device::powerCapabilities() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return powerCapabilities_;
}

void Device::setProperty(DeviceProperty property, const KString& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    properties_[property] = value;
}

NtStatus Device::queryProperty(DeviceProperty property, size_t bufferLength, void* buffer,
                               size_t* resultLength) const
{
    *resultLength = 0;
    std::vector<uint8_t> value;
    bool found = false;
    {
        // The lock covers only this lookup, because the Address case below calls pnpCapabilities,
        // which takes mutex_ again.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = properties_.find(property);
        if (it != properties_.end()) {
            appendString(&value, it->second);
            found = true;
        }
    }
    if (!found) {
        const DeviceText* text = textFor(settings_);
        switch (property) {
            case DeviceProperty::HardwareId:
            case DeviceProperty::CompatibleIds: {
                const auto& ids =
                    property == DeviceProperty::HardwareId ? settings_.hardwareIds() : settings_.compatibleIds();
                // A device with no ids reports the property as not found instead of returning an
                // empty list.
                if (!ids.empty()) {
                    for (const KString& id : ids) appendString(&value, id);
                    appendString(&value, u"");
                    found = true;
                }
                break;
            }
            case DeviceProperty::DeviceDescription:
            case DeviceProperty::LocationInformation:
                if (text) {
                    appendString(&value,
                                 property == DeviceProperty::DeviceDescription ? text->description : text->location);
                    found = true;
                }
                break;
            case DeviceProperty::PhysicalDeviceObjectName:
                if (!settings_.name().empty()) {
                    appendString(&value, settings_.name());
                    found = true;
                }
                break;
            // The one value here that is not a string: the four raw bytes of the address.
            case DeviceProperty::Address: {
                uint32_t address = pnpCapabilities().address;
                if (address != kCapabilityUseDefault) {
                    value.resize(sizeof address);
                    std::memcpy(value.data(), &address, sizeof address);
                    found = true;
                }
                break;
            }
            // Nothing in the settings supplies this one, so it exists only after setProperty has
            // stored it.
            case DeviceProperty::DriverKeyName:
                break;
        }
    }
    if (!found) return kStatusObjectNameNotFound;
    *resultLength = value.size();
    // The length is already set, so a caller can ask with length 0 first: a ten-character name
    // gives kStatusBufferTooSmall and 22, and a second call with 22 bytes succeeds. A null buffer
    // is treated as too small.
    if (bufferLength < value.size() || (!buffer && !value.empty())) return kStatusBufferTooSmall;
    std::memcpy(buffer, value.data(), value.size());
    return kStatusSuccess;
}

IoQueue* Device::defaultQueue() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return defaultQueue_;
}

// Takes no reference, so a queue must leave through removeQueue before it is destroyed. A later
// default queue replaces the earlier one.
void Device::addQueue(IoQueue* queue, bool isDefault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.push_back(queue);
    if (isDefault) defaultQueue_ = queue;
}

void Device::removeQueue(IoQueue* queue)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(queues_, queue);
    // Otherwise dispatchRequest would go on referencing a queue that has left the device.
    if (defaultQueue_ == queue) defaultQueue_ = nullptr;
}

// The references are taken under the lock, so callers can use the queues after it is released even
// if one is removed meanwhile. The caller must dereference every queue returned.
std::vector<IoQueue*> Device::referenceQueues() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (IoQueue* q : queues_) q->reference();
    return queues_;
}

NtStatus Device::sendInternalDeviceControlDown(uint32_t ioControlCode, void* argument1,
                                               std::function<void(Request*)> onCompleted, Request** sent)
{
    if (sent) *sent = nullptr;
    Device* below = PnpManager::instance().physicalDeviceOf(this);
    if (!below) return kStatusInvalidDeviceState;
    RequestSetup setup;
    setup.parameters.type = RequestType::InternalDeviceControl;
    setup.parameters.ioControlCode = ioControlCode;
    setup.parameters.arguments[0] = argument1;
    // The completion is driver code of this device: its removal waits for it.
    setup.onCompleted = [this, onCompleted = std::move(onCompleted)](Request* request) {
        // completedSent already counts this as a running callback, so leaveCallback below is its
        // counterpart and enterCallback is not called.
        completedSent(request);
        if (onCompleted) onCompleted(request);
        leaveCallback();
    };
    Request* request = nullptr;
    NtStatus status = Request::create(std::move(setup), &request);
    if (!ntSuccess(status)) return status;
    // Tracking comes before dispatch, since the request may complete during dispatchRequest and
    // completedSent has to find it in the list.
    if (!trackSent(request)) {
        // Going away: nothing is sent any more. The request never ran, so it goes unseen.
        request->deleteObject();
        return kStatusInvalidDeviceState;
    }
    if (sent) {
        // Both the caller's reference and the pointer must be in place before the dispatch, after
        // which the request may complete at any moment.
        request->reference();
        *sent = request;
    }
    // A refusal below completes the request with an error, which reaches onCompleted and not the
    // return value; the callback may thus run before this method returns.
    below->dispatchRequest(request);
    return kStatusSuccess;
}

void Device::dispatchRequest(Request* request)
{
    IoQueue* queue;
    bool refusing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refusing = refusing_;
        queue = defaultQueue_;
        // Flag and queue are read in one step, and the reference keeps the queue alive through
        // accept even if it is removed from the device meanwhile.
        if (queue) queue->reference();
    }
    {
        std::lock_guard<std::mutex> lock(request->state_);
        request->device_ = this;
    }
    NtStatus status = kStatusInvalidDeviceRequest;
    if (refusing) {
        status = kStatusInvalidDeviceState;
    } else if (queue) {
        status = queue->accept(request);
    }
    if (queue) queue->dereference();
    // Only a request that no queue took is completed here; after a successful accept it belongs to
    // the queue and must not be touched.
    if (!ntSuccess(status)) request->complete(status);
}

namespace {

// The devices whose callbacks run on this thread (innermost last): a callback that removes its
// own device must not wait for itself.
thread_local std::vector<const Device*> callbacksOfThisThread;

}  // namespace

// The count covers all threads, while the thread's own list lets runDown leave out the callbacks
// it was called from.
void Device::enterCallback()
{
    {
        std::lock_guard<std::mutex> lock(rundownMutex_);
        ++callbacksRunning_;
    }
    callbacksOfThisThread.push_back(this);
}

void Device::leaveCallback()
{
    auto mine = std::find(callbacksOfThisThread.rbegin(), callbacksOfThisThread.rend(), this);
    // Erases the innermost entry of this device. A reverse iterator's base() points one element
    // further on, hence the next: in [A, B, A] the match for A is index 2, and next(mine).base()
    // is index 2 as well.
    if (mine != callbacksOfThisThread.rend()) callbacksOfThisThread.erase(std::next(mine).base());
    std::lock_guard<std::mutex> lock(rundownMutex_);
    --callbacksRunning_;
    // Notifying under the lock keeps runDown from returning, and the device from being destroyed,
    // before the condition variable has been used.
    rundownChanged_.notify_all();
}

bool Device::trackSent(Request* request)
{
    std::lock_guard<std::mutex> lock(rundownMutex_);
    // Checked under the same lock as the insertion: a request is either in the list when runDown
    // copies it, or refused.
    if (runningDown_) return false;
    request->reference();
    sent_.push_back(request);
    return true;
}

void Device::completedSent(Request* request)
{
    // In one step: the request leaves the sent list and its completion counts as a callback.
    {
        std::lock_guard<std::mutex> lock(rundownMutex_);
        std::erase(sent_, request);
        // If the count rose only after the lock was released, runDown could see an empty list and
        // no callback, and return just before the driver's completion ran. No notification is
        // needed, since leaveCallback sends one.
        ++callbacksRunning_;
    }
    callbacksOfThisThread.push_back(this);
    request->dereference();  // the completing thread's own reference keeps it alive meanwhile
}

void Device::runDown()
{
    std::vector<Request*> sent;
    {
        std::lock_guard<std::mutex> lock(rundownMutex_);
        runningDown_ = true;
        for (Request* r : sent_) r->reference();
        sent = sent_;
    }
    // Cancelling happens outside the lock because a request may complete on this very thread, and
    // completedSent takes rundownMutex_. The extra references keep the copied pointers valid until
    // then.
    for (Request* r : sent) {
        r->cancel();
        r->dereference();
    }
    // A callback that removes its own device would otherwise wait for itself: with two callbacks
    // running and one of them on this thread, the wait ends when the count falls to 1.
    const size_t own = static_cast<size_t>(std::count(callbacksOfThisThread.begin(), callbacksOfThisThread.end(), this));
    std::unique_lock<std::mutex> lock(rundownMutex_);
    const auto done = [&] { return callbacksRunning_ <= own && sent_.empty(); };
    // The ten seconds limit only the silence, not the wait: each timeout logs what is outstanding
    // and waits again.
    while (!rundownChanged_.wait_for(lock, std::chrono::seconds(10), done)) {
        // instancePath may take mutex_ while rundownMutex_ is held here, so nothing may lock the
        // two in the opposite order. The min keeps the unsigned subtraction from wrapping.
        kernelPrint("removal of %s waits for %zu callbacks and %zu sent requests", toUtf8(instancePath()).c_str(),
                    callbacksRunning_ - std::min(own, callbacksRunning_), sent_.size());
    }
}

void Device::stopAcceptingRequests()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refusing_ = true;
    }
    // A request that read refusing_ just before it was set can still reach a queue, so each queue
    // has to refuse on its own too. The rundown comes last, when no new work can enter.
    for (IoQueue* q : referenceQueues()) {
        q->stopAccepting();
        q->dereference();
    }
    runDown();
}

bool Device::isAcceptingRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !refusing_;
}

// Test and set share one lock, so only one of two simultaneous opens succeeds. A caller that was
// refused must not call releaseExclusiveOpen, which clears the flag without checking who holds it.
bool Device::claimExclusiveOpen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (exclusivelyOpen_) return false;
    exclusivelyOpen_ = true;
    return true;
}

void Device::releaseExclusiveOpen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    exclusivelyOpen_ = false;
}

size_t Device::cancelQueuedRequestsOf(FileObject* file)
{
    size_t cancelled = 0;
    for (IoQueue* q : referenceQueues()) {
        cancelled += q->cancelRequestsOf(file);
        q->dereference();
    }
    return cancelled;
}

void Device::beforeDelete()
{
    stopAcceptingRequests();
    // The names go after the rundown; a request that arrives by name until then is turned away by
    // refusing_.
    KernelNamespace::instance().removeDevice(this);
}

}  // namespace kernel
