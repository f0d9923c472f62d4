#pragma once

#include <cstddef>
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

// The smallest block a URB of `function` comes in: its layout's size (for the select blocks,
// their fixed part), or a header's for a function without a layout here. A bus driver refuses
// a shorter block before it reads any field past the header: the caller's block may end there.
size_t urbMinimumLength(uint16_t function);

// The setup packet of a control-family URB (a control transfer, or one of the shorthands for
// descriptors, features, status, vendor and class requests, configuration and interface
// queries, Microsoft feature descriptors with the device's `msVendorCode`); false for a
// function that is not one, and for a block shorter than a transfer's.
bool urbControlSetup(const UrbTransfer& urb, uint8_t msVendorCode, UrbSetup* setup);

// Writes `setup` into a setup packet's eight bytes.
void writeSetupPacket(const UrbSetup& setup, uint8_t packet[8]);

}  // namespace kernel
