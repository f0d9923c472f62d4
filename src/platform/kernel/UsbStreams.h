#pragma once

namespace kernel {

class Request;
class UsbDevice;

// The static-stream requests of a USB device's function drivers, as the extension's root hub
// serves them (UsbController.h): each checks the request against the endpoint and the
// device, lets the controller driver open or close the streams on the device, and then makes
// or drops the streams' handles and completes the request. A request is completed on every
// path.
//
// kUrbOpenStaticStreams: a bulk endpoint of a SuperSpeed device whose companion allows as
// many streams, with none open; the records get each stream's handle and id.
void openStaticStreams(UsbDevice* device, Request* request);
// kUrbCloseStaticStreams: the endpoint's streams close, and what waits on them is cancelled,
// whatever the device answered.
void closeStaticStreams(UsbDevice* device, Request* request);

}  // namespace kernel
