#pragma once

#include <mutex>

#include "platform/kernel/DeviceTypes.h"
#include "platform/kernel/Object.h"

namespace kernel {

class Device;

// A framework file object: one open handle on a device, with the contexts the device's file
// object configuration names. Its life:
//   open (create callback completes the create request) -> requests -> closeHandle: the
//   requests of this file still waiting in the device's queues are cancelled, then the
//   cleanup callback runs -> once no request of this file is outstanding, the close callback
//   runs and the object is deleted.
class FileObject : public Object {
public:
    // For the I/O manager: opens a handle on `device` for the process `opener`. Waits until
    // the driver completed the create request and returns its status; on failure no file
    // object remains (and neither cleanup nor close runs). A device whose removal began
    // refuses with kStatusNoSuchDevice, an exclusive device that has an open handle with
    // kStatusAccessDenied.
    static NtStatus open(Device* device, const ProcessIdentity& opener, FileObject** file);

    Device* device() const { return device_; }
    const ProcessIdentity& opener() const { return opener_; }

    // For the I/O manager: the handle was closed or its process ended. Runs once. The cleanup
    // callback sees `closer` as the current process (the opener when null). A file whose
    // device was removed meanwhile ended with it: its close calls nothing of the driver (whose
    // module may be gone by then).
    void closeHandle(const ProcessIdentity* closer = nullptr);
    bool isCleanedUp() const;

private:
    friend class Request;

    explicit FileObject(Device* device, const ProcessIdentity& opener) : device_(device), opener_(opener) {}
    void requestStarted();
    void requestEnded();
    void finishClose();

    Device* const device_;
    const ProcessIdentity opener_;
    mutable std::mutex mutex_;
    size_t outstanding_ = 0;
    bool closing_ = false;
    bool cleanedUp_ = false;
    bool closed_ = false;
    bool holdsExclusiveOpen_ = false;  // set before the file is handed out, read at its close
};

// The process on whose behalf the calling thread runs a create or cleanup callback; null on
// any other thread or outside those callbacks.
const ProcessIdentity* currentProcess();

}  // namespace kernel
