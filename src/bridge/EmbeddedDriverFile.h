#pragma once

#include <span>

// One file of a driver set that the program carries as data: its name and its bytes.
struct EmbeddedDriverFile {
    const char* name;
    std::span<const unsigned char> data;
};

// The USB 3 driver set as the build embedded it: "twusb3hc.cat", "twusb3hc.inf" and
// "twusb3hc.sys", in that order.
std::span<const EmbeddedDriverFile> usb3DriverFiles();
