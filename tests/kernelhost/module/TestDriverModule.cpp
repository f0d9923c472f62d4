// A driver module for the kernelhost tests, written like the real drivers: a driver entry,
// a device-add callback, file callbacks and one queue callback, contexts per object kind.
#include <cstring>
#include <string>

#include "kernelhost/module/TestDriverProtocol.h"
#include "platform/kernel/Device.h"
#include "platform/kernel/DriverModule.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/FileObject.h"
#include "platform/kernel/IoQueue.h"
#include "platform/kernel/ChildList.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/KernelRegistry.h"
#include "platform/kernel/KnownGuids.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/SystemRoutines.h"

using namespace kernel;

namespace {

// Answers opens and device controls on one test device and, under two particular service names,
// adds a child device below it. Adding the device sets up a default queue for the controls and a
// manual queue that holds parked requests until they are cancelled; the device context carries the
// manual queue from the add callback to the control callback. The file context likewise carries
// the opener's process id from create to cleanup. A request is either completed once in its
// callback or handed to the manual queue, whose cancel callback then completes it. Log lines mark
// load, create, cleanup, cancel and unload.
constexpr Guid kTestDriverInterface{0x5f0c1a22, 0x8e4b, 0x4c1d, {0x9a, 0x7e, 0x3b, 0x2d, 0x6c, 0x8f, 0x1e, 0x04}};

struct TEST_DEVICE_CONTEXT {
    IoQueue* parkQueue;
};

struct FILE_CONTEXT {
    // Kept from create so that cleanup logs the opener, whichever process is current by then; 0 if
    // create found no current process.
    uint32_t openerId;
};

// Looks the routine up by name at run time, so a missing routine or a failed query gives a
// placeholder text for the log instead of failing the open.
std::string imageOfCurrentProcess()
{
    auto query = reinterpret_cast<QueryInformationProcessRoutine>(systemRoutineAddress(u"ZwQueryInformationProcess"));
    if (!query) return "(no routine)";
    // Receives a CountedString header, hence the alignment.
    alignas(8) uint8_t buffer[2048];
    uint32_t length = 0;
    if (!ntSuccess(query(kCurrentProcessHandle, ProcessInformationClass::ImageFileName, buffer, sizeof buffer, &length))) {
        return "(unknown)";
    }
    auto* name = reinterpret_cast<CountedString*>(buffer);
    // The length counts bytes, not characters: 40 bytes make 20 UTF-16 units. The text is copied
    // out before the local buffer goes away.
    return toUtf8(KString(name->buffer, name->length / sizeof(char16_t)));
}

void evtFileCreate(Device*, Request* request, FileObject* file)
{
    const ProcessIdentity* process = currentProcess();
    file->context<FILE_CONTEXT>()->openerId = process ? process->processId : 0;
    kernelPrint("testdriver: create pid=%u image=%s", process ? process->processId : 0u, imageOfCurrentProcess().c_str());
    request->complete(kStatusSuccess);
}

void evtFileCleanup(FileObject* file)
{
    kernelPrint("testdriver: cleanup pid=%u", file->context<FILE_CONTEXT>()->openerId);
}

void evtIoDeviceControl(IoQueue* queue, Request* request)
{
    const RequestParameters& p = request->parameters();
    switch (p.ioControlCode) {
        case testdriver::kIoctlEcho: {
            void* input = nullptr;
            size_t inputLength = 0;
            // Asks for at least one byte, so an empty echo ends as an invalid parameter.
            if (!ntSuccess(request->retrieveInputBuffer(1, &input, &inputLength))) {
                request->complete(kStatusInvalidParameter);
                return;
            }
            // Reports the size needed along with the failure: 5 bytes in with room for 3 out
            // completes with information 5, and nothing is copied.
            if (p.outputLength < p.inputLength) {
                request->completeWithInformation(kStatusBufferTooSmall, p.inputLength);
                return;
            }
            std::string copy(static_cast<char*>(input), p.inputLength);  // input first: the buffer is shared
            void* output = nullptr;
            size_t outputLength = 0;
            request->retrieveOutputBuffer(p.inputLength, &output, &outputLength);
            std::memcpy(output, copy.data(), copy.size());
            request->completeWithInformation(kStatusSuccess, copy.size());
            return;
        }
        case testdriver::kIoctlPark: {
            auto* context = queue->device()->context<TEST_DEVICE_CONTEXT>();
            NtStatus status = request->forwardToQueue(context->parkQueue);
            // Once forwarded, the request belongs to the manual queue and must not be touched
            // here; if forwarding fails it is still ours and has to be completed.
            if (!ntSuccess(status)) request->complete(status);
            return;
        }
        case testdriver::kIoctlFail: {
            void* input = nullptr;
            size_t length = 0;
            if (!ntSuccess(request->retrieveInputBuffer(sizeof(uint32_t), &input, &length))) {
                request->complete(kStatusInvalidParameter);
                return;
            }
            uint32_t status;
            // The caller picks the status: on a little-endian machine, input 01 00 00 C0 completes
            // with 0xC0000001. Input past the first four bytes is ignored, and the information is
            // 7 whatever the status.
            std::memcpy(&status, input, sizeof status);
            request->completeWithInformation(status, 7);
            return;
        }
        default:
            request->complete(kStatusInvalidDeviceRequest);
    }
}

// A raw child of `parent` with this id at this address on the parent's bus. As a COM port it
// also has the COM-port interface and its port name in its hardware key.
NtStatus addChild(Device* parent, const char* id, uint32_t address, bool comPort)
{
    std::unique_ptr<DeviceInit> init = DeviceInit::forPhysicalDevice(parent);
    if (!init) return kStatusInsufficientResources;
    NtStatus status = init->assignDeviceId(toKString(id));
    if (ntSuccess(status)) status = init->addHardwareId(toKString(id));
    if (ntSuccess(status)) status = init->assignInstanceId(u"1");
    if (!ntSuccess(status)) return status;
    Device* child = nullptr;
    status = Device::create(init.get(), {}, &child);
    if (!ntSuccess(status)) return status;
    PnpCapabilities capabilities;
    capabilities.address = address;
    child->setPnpCapabilities(capabilities);
    // From here on each step runs only if the one before succeeded, and a failure falls through to
    // the delete at the end, since the child already exists.
    if (comPort) {
        status = child->createDeviceInterface(kGuidDevInterfaceComPort);
        std::unique_ptr<RegistryKey> key;
        if (ntSuccess(status))
            status = KernelRegistry::instance().createKey(deviceParametersKeyPath(child->instancePath()), &key);
        if (ntSuccess(status)) {
            RegistryValue name{RegistryValueType::String, {}};
            // Widens each character to UTF-16 by adding a zero byte, which holds for ASCII names
            // only. "COM7" would become 43 00 4F 00 4D 00 37 00, then the two zero bytes of the
            // terminator, 10 bytes in all.
            for (char c : std::string(testdriver::kSerialPortName)) name.data.insert(name.data.end(), {uint8_t(c), 0});
            name.data.insert(name.data.end(), {0, 0});
            status = key->setValue(u"PortName", name);
        }
    }
    // Comes last, so the child has its address, interface and port name before it joins the
    // parent's list.
    if (ntSuccess(status)) status = addStaticChild(parent, child);
    if (!ntSuccess(status)) child->deleteObject();
    return status;
}

void evtParkedCanceled(IoQueue*, Request* request)
{
    kernelPrint("testdriver: cancel");
    request->complete(kStatusCancelled);
}

NtStatus evtDeviceAdd(Driver* driver, DeviceInit* init)
{
    FileObjectConfig files;
    files.onCreate = evtFileCreate;
    files.onCleanup = evtFileCleanup;
    files.fileAttributes.addContext<FILE_CONTEXT>();
    // The file callbacks and the buffered transfer type go into the init object, so they must be
    // set before the device is created from it.
    init->setFileObjectConfig(files);
    init->setIoType(DeviceIoType::Buffered);

    ObjectAttributes attributes;
    attributes.addContext<TEST_DEVICE_CONTEXT>();
    Device* device = nullptr;
    NtStatus status = Device::create(init, attributes, &device);
    if (!ntSuccess(status)) return status;

    IoQueue* queue = nullptr;
    IoQueueConfig defaultQueue;
    defaultQueue.isDefault = true;
    defaultQueue.onRequest = evtIoDeviceControl;
    status = IoQueue::create(device, defaultQueue, {}, &queue);
    if (!ntSuccess(status)) return status;

    IoQueueConfig park;
    park.dispatch = QueueDispatch::Manual;
    park.onCanceledOnQueue = evtParkedCanceled;
    // Stored in the device context before the interface is created, so a program that finds the
    // device through the interface cannot park a request while the pointer is still unset.
    status = IoQueue::create(device, park, {}, &device->context<TEST_DEVICE_CONTEXT>()->parkQueue);
    if (!ntSuccess(status)) return status;
    status = device->createDeviceInterface(kTestDriverInterface);
    // The same module serves several services; the name it was loaded under decides which child is
    // added, and any other name gets none.
    if (ntSuccess(status) && driver->serviceName() == toKString(testdriver::kSerialService))
        status = addChild(device, testdriver::kSerialChildId, testdriver::kSerialChildAddress, true);
    if (ntSuccess(status) && driver->serviceName() == toKString(testdriver::kSerialBusService))
        status = addChild(device, testdriver::kSerialBusChildId, 2, false);
    return status;
}

}  // namespace

extern "C" NtStatus DriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = evtDeviceAdd;
    config.onUnload = [](Driver*) { kernelPrint("testdriver: unloaded"); };
    NtStatus status = Driver::create(arguments.serviceName, config, {}, driver);
    // Logged after the create call, so a failed load shows its status too.
    kernelPrint("testdriver: loaded as %s, status 0x%08x", toUtf8(arguments.serviceName).c_str(), status);
    return status;
}
