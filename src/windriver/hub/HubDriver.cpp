// Driver entry, device add and unload of the virtual root hub.
#include "platform/kernel/DriverModule.h"
#include "windriver/common/TarnwellLog.h"
#include "windriver/hub/HubContext.h"

using namespace kernel;

// Registers the hub's driver and creates its device when one is added. DriverEntry passes both
// callbacks to Driver::create; HubAddDevice leaves the set-up to createHubDevice. A failure in
// either is logged and its status returned.
NtStatus HubAddDevice(Driver*, DeviceInit* init)
{
    Device* device = nullptr;
    NtStatus status = createHubDevice(init, &device);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    return kStatusSuccess;
}

void HubRemoveDevice(Driver*)
{
    TW_LOG_INFO("Unloaded Tarnwell USB Root Hub (%s %s)", __DATE__, __TIME__);
}

extern "C" NtStatus DriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = HubAddDevice;
    config.onUnload = HubRemoveDevice;
    NtStatus status = Driver::create(arguments.serviceName, config, {}, driver);
    if (!ntSuccess(status)) {
        TW_LOG_ERROR("0x%08x", status);
        return status;
    }
    // The date and time are those of compilation, not of loading.
    TW_LOG_INFO("Tarnwell USB Root Hub (%s %s) successfully loaded", __DATE__, __TIME__);
    return status;
}
