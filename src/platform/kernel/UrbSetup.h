#pragma once

#include <cstdint>

#include "platform/kernel/Urb.h"

namespace kernel {

// The setup packet a control-family URB stands for.
struct UrbSetup {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

// The setup packet of a control-family URB (a control transfer, or one of the shorthands for
// descriptors, features, status, vendor and class requests, configuration and interface
// queries, Microsoft feature descriptors with the device's `msVendorCode`); false for a
// function that is not one.
bool urbControlSetup(const UrbTransfer& urb, uint8_t msVendorCode, UrbSetup* setup);

// Writes `setup` into a setup packet's eight bytes.
void writeSetupPacket(const UrbSetup& setup, uint8_t packet[8]);

}  // namespace kernel
