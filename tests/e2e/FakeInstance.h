#pragma once

// A stand-in for a running instance of the client, answering on the machine's pipe.

#include "platform/win32/Pipe.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qotest {

// Answers every request on the pipe from a table ("*" for any other request) and records
// the requests it got.
class FakeInstance {
public:
    explicit FakeInstance(std::map<std::string, std::string> replies) : replies_(std::move(replies))
    {
        uint32_t error = 0;
        listener_ = platform::PipeListener::create("\\\\.\\pipe\\qoclient", &error);
        EXPECT_TRUE(listener_) << error;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeInstance()
    {
        listener_->cancel();
        thread_.join();
    }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve()
    {
        uint32_t error = 0;
        while (auto c = listener_->accept(&error)) {
            std::string request;
            while (c->readMessage(request, 4095, &error) == platform::PipeReadStatus::Ok) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                auto it = replies_.find(request);
                if (it == replies_.end()) it = replies_.find("*");
                if (it == replies_.end()) break;  // no reply: close the pipe
                c->writeMessage(it->second, &error);
            }
        }
    }

    std::map<std::string, std::string> replies_;
    std::unique_ptr<platform::PipeListener> listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace qotest
