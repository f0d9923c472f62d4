#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/KString.h"
#include "platform/kernel/Urb.h"

namespace kernel {
class Device;
class Request;
}  // namespace kernel

namespace usbstack {

// One interface of the selected configuration, as the bus driver filled in its record.
struct SelectedInterface {
    kernel::UsbdInterfaceInformation record;
    std::vector<kernel::UsbdPipeInformation> pipes;
};

// One USB device a function driver of this stack drives: how it was enumerated and the
// requests it has sent down. At start it reads the device descriptor (18 bytes), the
// configuration descriptor (9 bytes, then wTotalLength) and selects the first configuration
// with every interface in alternate setting 0; each step is sent from the completion of the
// one before, so the PnP thread never waits. Shared by its functional device's context and by
// every completion routine still to run, so that a late completion finds it intact.
//
// The devices of every function driver of the stack are kept by instance path, so that
// "devctl show" and "devctl urb" reach any of them.
class UsbFunctionDevice : public std::enable_shared_from_this<UsbFunctionDevice> {
public:
    enum class Stage { Enumerating, Enumerated, Failed };

    // `driverName` prefixes the device's log lines ("usbgeneric: ...").
    UsbFunctionDevice(kernel::Device* fdo, kernel::KString path, std::string driverName);

    const kernel::KString& path() const { return path_; }
    kernel::Device* functionalDevice() const { return fdo_; }
    const std::string& driverName() const { return driverName_; }

    // Asks the bus driver for its USB interface and, through its routines, what the device's
    // bus is: the interface's version, the device's speed, the bus's bandwidth and controller.
    void queryBus();
    // Starts the enumeration; `configured` runs once (on the completing thread) when the
    // configuration is selected, not at all when the enumeration fails.
    void startEnumeration(std::function<void()> configured = {});
    // Sends `urb` down; `done` runs once with the completed request. False (and `done` never
    // runs) when the device is stopping or nothing is below it. With `sent`, the request is
    // handed back with a reference for the caller (to cancel it; dropped with dereference()).
    bool send(void* urb, std::function<void(kernel::Request*)> done, kernel::Request** sent = nullptr);
    // Cancels everything outstanding; with `stop`, nothing new is sent from then on.
    void cancelAll(bool stop);
    // Text lines for "devctl show": the bus, "Enumeration: ..." and what was read, then what
    // the driver adds (setDescriber).
    std::string describe();
    void setDescriber(std::function<std::string()> describer);
    // The pipe handle of an endpoint of the selected configuration, or of stream `streamId`
    // of it; false when there is none.
    bool pipeOf(uint8_t endpointAddress, kernel::UsbdHandle* handle, uint32_t streamId = 0);
    // The open streams of the endpoints: their handles in id order (1 first).
    void setStreams(uint8_t endpointAddress, std::vector<kernel::UsbdHandle> handles);
    bool hasStreams(uint8_t endpointAddress);
    bool configured();
    // A select-interface block for `alternate` of interface `number`, with room for its
    // pipes; false when the configuration has no such setting.
    bool selectInterfaceBlock(uint8_t number, uint8_t alternate, std::vector<uint8_t>* block);
    // The bus driver selected the setting of `block`: its record replaces the interface's.
    void interfaceSelected(const std::vector<uint8_t>& block);
    // Once configured: the configuration descriptor set (it no longer changes then), and the
    // interfaces selected now with their pipes.
    const std::vector<uint8_t>& configurationDescriptor() const { return configuration_; }
    std::vector<SelectedInterface> selectedInterfaces();

    // The devices the stack's drivers drive, by instance path (case-insensitive).
    static void track(const std::shared_ptr<UsbFunctionDevice>& device);
    static void untrack(const std::shared_ptr<UsbFunctionDevice>& device);
    static std::shared_ptr<UsbFunctionDevice> find(const kernel::KString& instancePath);
    static std::vector<std::shared_ptr<UsbFunctionDevice>> tracked();

private:
    void readDevice(kernel::Request* request);
    void readConfigurationHead(kernel::Request* request);
    void readConfiguration(kernel::Request* request);
    void selected(kernel::Request* request);
    void fail(const std::string& why);
    void finished(kernel::Request* request);

    kernel::Device* fdo_;
    const kernel::KString path_;
    const std::string driverName_;

    // Set by queryBus before the enumeration starts; read-only afterwards.
    std::string bus_ = "USB bus: no USB interface\n";
    // Set before the enumeration starts; read-only afterwards.
    std::function<void()> configured_;
    std::function<std::string()> describer_;

    std::mutex mutex_;
    bool stopping_ = false;
    std::set<kernel::Request*> outstanding_;  // each holds the reference send() was handed
    Stage stage_ = Stage::Enumerating;
    std::string failure_;
    std::map<uint8_t, std::vector<kernel::UsbdHandle>> streams_;

    // Enumeration: only the step in flight touches these.
    kernel::UrbTransfer urb_{};
    uint8_t device_[18] = {};
    uint8_t head_[9] = {};
    std::vector<uint8_t> configuration_;
    // The select-configuration block with its interface records; once enumerated, changed by
    // interface selections under mutex_.
    std::vector<uint8_t> select_;
};

}  // namespace usbstack
