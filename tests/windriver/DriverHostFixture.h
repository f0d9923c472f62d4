#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ProcessRunner.h"

// A machine's kernelhost with twhcd on a root node "ROOT\TWHCD" and twhub bound to the root
// hub's hardware id (or, with usb3Controller set before SetUp, twusb3hc on "ROOT\TWUSB3HC");
// the tests talk to the drivers from user mode and stop kernelhost after each test.
class DriverHostFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static qotest::ProcessResult devctl(const std::vector<std::string>& args);
    // What the kernel log holds since the test began.
    static std::string kernelLog();
    // Waits (bounded) until the kernel log holds `text`.
    static bool logShows(const std::string& text);
    // Adds a controller node; returns its instance path.
    static std::string addController();
    static std::string addUsb3Controller();
    // A root node with the driver module loaded on it; returns its instance path.
    static std::string addRootNode(const std::string& hardwareId, const std::string& module);
    bool usb3Controller = false;
    std::string controllerNode;

private:
    // Where the test began in the machine's kernel log and in kernelhost's output.
    static inline size_t logStart = 0;
    static inline size_t outStart = 0;
};
