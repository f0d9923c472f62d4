#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HubOptions.h"

namespace testhub {

// What the command line asks for.
struct TestHubCommandLine {
    HubOptions options;
    std::string listenHost;  // empty: no listener
    uint16_t listenPort = 0;
    std::vector<std::pair<std::string, uint16_t>> connectTargets;
    std::string scriptFile;
    std::string logFile;
    bool help = false;
};

// The text of --help: modes, device model and script language.
std::string testHubHelpText();

// Reads the arguments (without the program name). Nothing, with error filled, on a bad one.
std::optional<TestHubCommandLine> parseTestHubCommandLine(const std::vector<std::string>& args, std::string& error);

// Reads "addr=7,kind=loopback,vid=0x1234,..." into a device. Nothing, with error filled, on a bad key or value.
std::optional<DeviceSpec> parseDeviceSpec(const std::string& text, std::string& error);

// The testhub program: reads its command line, runs the server until its session count or
// its deadline ends it, and returns the exit status (0 passed, 1 a script step failed or too
// few sessions came, 2 a bad command line or set-up).
int runTestHub(int argc, char** argv);

}  // namespace testhub
