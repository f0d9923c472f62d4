#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ProcessRunner.h"

// A machine's kernelhost with twhcd on a root node "ROOT\TWHCD" and twhub bound to the root
// hub's hardware id; the tests talk to the drivers from user mode and stop kernelhost after
// each test.
class DriverHostFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static qotest::ProcessResult devctl(const std::vector<std::string>& args);
    static std::string kernelLog();
    // Waits (bounded) until the kernel log holds `text`.
    static bool logShows(const std::string& text);
    // Adds a controller node; returns its instance path.
    static std::string addController();
    std::string controllerNode;
};
