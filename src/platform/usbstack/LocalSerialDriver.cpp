/*
 * Serves a COM port whose line is looped back: a SerialPort is given a transmit function that puts
 * written bytes straight into the same port's received data. onDeviceAdd creates the device, then
 * the port in its context, then attaches and publishes it; the cleanup callback withdraws it.
 */
#include "platform/usbstack/LocalSerialDriver.h"

#include <algorithm>
#include <memory>

#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/Driver.h"
#include "platform/usbstack/SerialPort.h"

using namespace kernel;

namespace usbstack {

namespace {

struct LOCAL_SERIAL_CONTEXT {
    std::unique_ptr<SerialPort> port;
};

NtStatus onDeviceAdd(Driver*, DeviceInit* init)
{
    const KString path = init->instancePath();
    init->setIoType(DeviceIoType::Buffered);
    init->setExclusive(true);  // a COM port serves one program at a time
    PnpPowerCallbacks callbacks;
    callbacks.selfManagedIoCleanup = [](Device* fdo) { fdo->context<LOCAL_SERIAL_CONTEXT>()->port->withdraw(); };
    init->setPnpPowerCallbacks(callbacks);
    ObjectAttributes attributes;
    attributes.addContext<LOCAL_SERIAL_CONTEXT>();
    Device* fdo = nullptr;
    NtStatus status = Device::create(init, attributes, &fdo);
    if (!ntSuccess(status)) return status;
    auto* context = fdo->context<LOCAL_SERIAL_CONTEXT>();
    // The line loops back: what is written is received, as far as the port has room for it.
    context->port = std::make_unique<SerialPort>(
        [context](const uint8_t* data, size_t length, std::function<void(NtStatus, size_t)> done, std::function<void()>*) {
            SerialPort& port = *context->port;
            // With room for 10 bytes, a write of 16 stores 10 and completes with 10; the rest is
            // not kept. `done` runs before this returns, so there is no cancel function to hand
            // back.
            const size_t taken = std::min(port.room(), length);
            port.received(data, taken);
            done(kStatusSuccess, taken);
            return true;
        },
        nullptr);
    SerialPort* port = context->port.get();
    PnpCapabilities capabilities;
    capabilities.address = 1;
    fdo->setPnpCapabilities(capabilities);
    // attach comes first, since publish creates the link and the interface on the fdo that attach
    // stores.
    status = port->attach(fdo);
    if (ntSuccess(status)) status = port->publish(path, false);
    return status;
}

}  // namespace

NtStatus localSerialDriverEntry(const DriverEntryArguments& arguments, Driver** driver)
{
    DriverConfig config;
    config.onDeviceAdd = onDeviceAdd;
    return Driver::create(arguments.serviceName, config, {}, driver);
}

}  // namespace usbstack
