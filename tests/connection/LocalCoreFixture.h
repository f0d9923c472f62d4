#pragma once

// The local application with the real connection manager and manual lookup, and a driver
// double of the test's, started and shut down as the client does: for the tests that take a
// device through the whole client side to a server.

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/log.h>
#include <memory>
#include <string>

#include "connection/ConnectionManager.h"
#include "connection/ManualLookupService.h"
#include "core/AppExitRequestPayload.h"
#include "core/CoreComponents.h"
#include "core/LocalApplication.h"
#include "core/ProcessEntry.h"
#include "ProtocolHandlerTestSupport.h"
#include "support/EventLoopRunner.h"
#include "support/TestMachine.h"

class LocalCoreFixture : public ::testing::Test {
protected:
    // Sets the components up and makes the application, not yet started, with its log and
    // settings in a new scratch folder named after `stem`.
    void prepareCore(const std::string& stem, decltype(CoreComponents::createClientDriver) createClientDriver)
    {
        core::resetProcessState(0, nullptr);
        saved_ = coreComponents();
        coreComponents().createConnectionManager = [](Application* app, ClientDriverSlot& slot) -> ServerConnections* {
            return new ConnectionManager(app, slot);
        };
        coreComponents().addLookupServices = [](Application* app, ServerConnections& manager) {
            manager.addLookupService(new ManualLookupService(app));
        };
        coreComponents().createClientDriver = std::move(createClientDriver);
        dir_ = qotest::newScratchDir(stem);
        app_ = std::make_unique<LocalApplication>(wxApp::GetInstance());
        app_->logTarget = dir_ + "/q.log";
        app_->configPath = dir_ + "/qocl.ini";
    }

    void TearDown() override
    {
        AppExitRequestPayload quit;
        ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, quit);
        // The driver double has no shutdown of its own: its step of the chain is taken here.
        ThreadEventBus::post(EVT_SHUTDOWN_CONNECTIONS);
        // The exit chain ends by deleting the connection manager; from then on the closing
        // connections post nothing, so their states are not the thing to wait for.
        EXPECT_TRUE(qotest::pumpUntil([&] { return app_->connectionManager() == nullptr; }, 10000));
        app_.reset();
        coreComponents() = saved_;
        drainEventLoop();
        delete wxLog::SetActiveTarget(nullptr);
    }

    CoreComponents saved_;
    std::string dir_;
    std::unique_ptr<LocalApplication> app_;
};
