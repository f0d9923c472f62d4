#pragma once

// A started core whose pipe server's interpreter the test asks directly, on the event-loop
// thread, as a given peer; with helpers that post what the connections would post.

#include "control/WindowsIPCServer.h"
#include "core/CoreHarness.h"
#include "support/InterpreterProbe.h"

#include <unistd.h>
#include <cstdlib>
#include <ctime>

namespace controltest {

class InterpreterFixture : public coretest::CoreHarness {
protected:
    using Server = qotest::InterpreterProbe<WindowsIPCServer>;

    void SetUp() override
    {
        CoreHarness::SetUp();
        // Local times in the documents are those of UTC unless a test says otherwise.
        const char* tz = std::getenv("TZ");
        savedTZ_ = tz ? tz : "";
        hadTZ_ = tz != nullptr;
        setTimeZone("UTC");
        savedServerFactory_ = coreComponents().createIPCServer;
        coreComponents().createIPCServer = [this](Application* app, bool service) -> PipeServer* {
            server_ = new Server(app, service);
            return server_;
        };
    }
    void TearDown() override
    {
        CoreHarness::TearDown();
        coreComponents().createIPCServer = savedServerFactory_;
        if (hadTZ_)
            setTimeZone(savedTZ_.c_str());
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    void start(const std::string& ini = "")
    {
        startCore(ini);
        ASSERT_NE(server_, nullptr);
    }

    static void setTimeZone(const char* zone)
    {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

    // The peers: this process's own user (privileged) and another member of the pipe group.
    static int self() { return static_cast<int>(::geteuid()); }
    static int other() { return ::geteuid() == 65534 ? 65533 : 65534; }

    std::string ask(const std::string& request, int uid)
    {
        const std::string reply = server_->askAs(wxString::FromUTF8(request), uid).utf8_string();
        drainEventLoop();
        return reply;
    }

    void post(const ConnectionEvent& record)
    {
        ThreadEventBus::postPayload(EVT_CONNECTION_STATE, record);
        drainEventLoop();
    }
    void post(const DeviceEvent& record)
    {
        ThreadEventBus::postPayload(EVT_DEVICE_STATE, record);
        drainEventLoop();
    }
    void comPort(uint16_t connectionId, uint32_t address, const wxString& name)
    {
        ThreadEventBus::postPayload(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(address, connectionId, name));
        drainEventLoop();
    }

    Server* server_ = nullptr;

private:
    std::function<PipeServer*(Application*, bool)> savedServerFactory_;
    std::string savedTZ_;
    bool hadTZ_ = false;
};

}  // namespace controltest
