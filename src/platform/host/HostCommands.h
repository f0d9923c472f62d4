#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The commands that devctl sends to kernelhost, run against the host's PnP manager. It also
// keeps the machine's service table ("<machine>/Kernel/services.conf": "service NAME MODULE
// CLASS" and "bind HARDWARE-ID NAME" lines), so the drivers' tests can bind hardware ids to
// driver modules before any driver store exists.
class HostCommands {
public:
    explicit HostCommands(std::string servicesFile);

    // Registers the services and bindings the table holds.
    void loadServices();

    // Runs one command; returns its exit code (0 success, 1 failure, 2 usage) and its text.
    // "stop" sets *stopAfterReply.
    uint32_t run(const std::vector<std::string>& arguments, std::string* output, bool* stopAfterReply);

private:
    uint32_t createRoot(const std::vector<std::string>& arguments, std::string* output);
    void appendService(const std::string& line);

    std::string servicesFile_;
    std::mutex mutex_;
};
