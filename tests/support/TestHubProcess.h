#pragma once

// A testhub program listening on a free loopback port for the length of a test.

#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <csignal>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qotest {

class TestHubProcess {
public:
    // extra: testhub's options after "--listen 127.0.0.1:<port> --deadline 60000" (port 0: any
    // free port; a given port lets a test bring the same server back after it went away).
    explicit TestHubProcess(std::vector<std::string> extra = {}, int listenPort = 0)
    {
        std::vector<std::string> args{"--listen", "127.0.0.1:" + std::to_string(listenPort), "--deadline", "60000"};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<BackgroundProcess>(binPath("testhub"), args);
        waitUntil([&] { return port() > 0; }, std::chrono::seconds(10));
    }
    // The port it listens on; 0 until it said.
    int port() const
    {
        std::smatch m;
        std::string out = process_->out();
        return std::regex_search(out, m, std::regex("PORT ([0-9]+)")) ? std::stoi(m[1]) : 0;
    }
    // Everything it logged so far (the port line, then one JSON line per message or event).
    std::string log() const { return process_->out(); }
    // Ends it at once, as a server that crashes or loses its network does.
    void kill() { process_->stop(SIGKILL, std::chrono::seconds(5)); }
    // How many lines of the hub's log carry a received message of this name (and, when given,
    // of this device address).
    int received(const std::string& name, int address = -1) const
    {
        std::istringstream lines(process_->out());
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find("\"dir\":\"rx\"") != std::string::npos && line.find("\"" + name + "\"") != std::string::npos &&
                (address < 0 || line.find("\"address\":" + std::to_string(address) + ",") != std::string::npos))
                ++n;
        return n;
    }

    // The setup packets of the control transfers it received for one of its devices, in
    // order, as hex (bmRequestType, bRequest, wValue, wIndex, wLength).
    std::vector<std::string> controlSetups(int address) const
    {
        std::vector<std::string> setups;
        std::istringstream lines(process_->out());
        const std::regex head("\"head\":\"[0-9a-f]{82}([0-9a-f]{16})");
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (line.find("\"dir\":\"rx\"") != std::string::npos &&
                line.find("\"MSG_CONTROL_TRANSFER\"") != std::string::npos &&
                line.find("\"address\":" + std::to_string(address) + ",") != std::string::npos &&
                std::regex_search(line, m, head))
                setups.push_back(m[1]);
        }
        return setups;
    }

private:
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace qotest
