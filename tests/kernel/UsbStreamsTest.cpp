// Static streams of a bulk endpoint of the host-controller extension, in process: each stream's
// handle and queue, parking and retrieval per stream, the purge of one stream, closing with
// transfers waiting, and all of it racing on many threads (every request ends exactly once).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/kernel/Device.h"
#include "platform/kernel/DeviceInit.h"
#include "platform/kernel/Driver.h"
#include "platform/kernel/IoControlCodes.h"
#include "platform/kernel/Request.h"
#include "platform/kernel/UsbController.h"

using namespace kernel;

namespace {

class UsbStreamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DriverConfig config;
        config.onDeviceAdd = [this](Driver*, DeviceInit* init) {
            UsbController::prepareDeviceInit(init);
            NtStatus status = Device::create(init, {}, &fdo_);
            if (!ntSuccess(status)) return status;
            UsbControllerConfig controller;
            controller.callbacks.onTransfer = [](UsbEndpoint*, Request* r) { r->complete(kStatusNotSupported); };
            controller.callbacks.onCanceled = [this](UsbEndpoint*, Request* r) {
                ++cancelled_;
                r->complete(kStatusCancelled);
            };
            return UsbController::create(fdo_, std::move(controller), &controller_);
        };
        ASSERT_EQ(Driver::create(u"qousbstreams", config, {}, &driver_), kStatusSuccess);
        Device* fdo = nullptr;
        ASSERT_EQ(driver_->addDevice(u"ROOT\\USBSTREAMS\\0000", &fdo), kStatusSuccess);
        UsbDeviceConfig device;
        device.speed = UsbDeviceSpeed::Super;
        device.deviceDescriptor[7] = 9;
        ASSERT_EQ(UsbDevice::create(controller_, device, {}, &usb_), kStatusSuccess);
        std::vector<UsbdHandle> handles;
        ASSERT_EQ(usb_->replaceEndpoints(-1, {{0x81, kPipeBulk, 1024, 0, 0, 16}, {0x02, kPipeBulk, 1024, 0, 0, 0}}, &handles),
                  kStatusSuccess);
        ASSERT_EQ(handles.size(), 2u);
        endpoint_ = usb_->referenceEndpoint(handles[0]);
        ASSERT_NE(endpoint_, nullptr);
    }
    void TearDown() override
    {
        if (endpoint_) endpoint_->dereference();
        if (fdo_) fdo_->deleteObject();
        if (driver_) driver_->unload();
    }
    // A request that counts its completion.
    Request* newRequest(uint32_t tag = 0)
    {
        RequestSetup setup;
        setup.parameters.type = RequestType::InternalDeviceControl;
        setup.parameters.ioControlCode = kIoctlInternalUsbSubmitUrb;
        setup.parameters.arguments[1] = reinterpret_cast<void*>(static_cast<uintptr_t>(tag));
        setup.onCompleted = [this](Request*) { ++completed_; };
        Request* request = nullptr;
        EXPECT_EQ(Request::create(std::move(setup), &request), kStatusSuccess);
        ++made_;
        return request;
    }
    static uint32_t tagOf(Request* r) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->parameters().arguments[1])); }

    Driver* driver_ = nullptr;
    Device* fdo_ = nullptr;
    UsbController* controller_ = nullptr;
    UsbDevice* usb_ = nullptr;
    UsbEndpoint* endpoint_ = nullptr;
    std::atomic<int> made_{0}, completed_{0}, cancelled_{0};
};

TEST_F(UsbStreamsTest, EachOpenStreamHasItsOwnHandleAndQueueUntilClosed)
{
    EXPECT_EQ(endpoint_->maxStreams(), 16u);
    std::vector<UsbdHandle> handles;
    ASSERT_EQ(endpoint_->openStreams(3, &handles), kStatusSuccess);
    ASSERT_EQ(handles.size(), 3u);
    EXPECT_EQ(endpoint_->openStreamCount(), 3u);
    std::vector<UsbdHandle> again;
    EXPECT_EQ(endpoint_->openStreams(1, &again), kStatusInvalidDeviceState) << "opened once until closed";
    for (uint32_t id = 1; id <= 3; ++id) {
        EXPECT_NE(handles[id - 1], endpoint_->handle());
        EXPECT_EQ(endpoint_->streamOf(handles[id - 1]), id);
        uint32_t streamId = 0;
        UsbEndpoint* named = usb_->referenceEndpoint(handles[id - 1], &streamId);
        EXPECT_EQ(named, endpoint_);
        EXPECT_EQ(streamId, id);
        if (named) named->dereference();
        // Without asking for the stream, its handle names no endpoint.
        EXPECT_EQ(usb_->referenceEndpoint(handles[id - 1]), nullptr);
    }

    // Parked per stream; a stream that is not open takes nothing.
    Request* onTwo = newRequest(2);
    Request* onThree = newRequest(3);
    Request* onOne = newRequest(1);
    ASSERT_EQ(endpoint_->park(onTwo, 2), kStatusSuccess);
    ASSERT_EQ(endpoint_->park(onThree, 3), kStatusSuccess);
    ASSERT_EQ(endpoint_->park(onOne, 1), kStatusSuccess);
    Request* refused = newRequest();
    EXPECT_EQ(endpoint_->park(refused, 4), kStatusInvalidDeviceState);
    refused->complete(kStatusSuccess);
    // Retrieval looks through every stream.
    Request* found = nullptr;
    ASSERT_EQ(endpoint_->retrieve([](Request* r) { return tagOf(r) == 3; }, &found), kStatusSuccess);
    EXPECT_EQ(found, onThree);
    found->complete(kStatusSuccess);
    // The purge of stream 1 cancels what waits there alone, and the stream stays open.
    EXPECT_TRUE(endpoint_->purgeStream(1));
    EXPECT_EQ(cancelled_.load(), 1);
    EXPECT_FALSE(endpoint_->purgeStream(7));
    Request* later = newRequest(1);
    EXPECT_EQ(endpoint_->park(later, 1), kStatusSuccess);

    // Closing cancels what still waits (stream 2's and the later one) and forgets the handles.
    endpoint_->closeStreams();
    EXPECT_EQ(cancelled_.load(), 3);
    EXPECT_EQ(endpoint_->openStreamCount(), 0u);
    EXPECT_EQ(endpoint_->streamOf(handles[0]), 0u);
    uint32_t streamId = 7;
    EXPECT_EQ(usb_->referenceEndpoint(handles[0], &streamId), nullptr);
    EXPECT_EQ(streamId, 0u);
    Request* afterClose = newRequest(1);
    EXPECT_EQ(endpoint_->park(afterClose, 1), kStatusInvalidDeviceState);
    afterClose->complete(kStatusSuccess);
    EXPECT_EQ(completed_.load(), made_.load());

    // Opened again, the streams get new handles; an endpoint without streams in its companion
    // reports none.
    ASSERT_EQ(endpoint_->openStreams(2, &again), kStatusSuccess);
    for (UsbdHandle h : again) EXPECT_EQ(std::count(handles.begin(), handles.end(), h), 0);
    endpoint_->purge(false);
    Request* purged = newRequest(1);
    EXPECT_EQ(endpoint_->park(purged, 1), kStatusInvalidDeviceState) << "a purged endpoint takes nothing, on no stream";
    purged->complete(kStatusSuccess);
    EXPECT_EQ(completed_.load(), made_.load());
}

// Parking on streams, retrieving (as answers do), purging one stream and closing and reopening
// the streams, all at once: every request ends once, and the endpoint's state stays whole.
TEST_F(UsbStreamsTest, ParkRetrievePurgeAndCloseRaceWithoutLosingARequest)
{
    constexpr int kParkers = 4, kPerParker = 400;
    std::vector<UsbdHandle> handles;
    ASSERT_EQ(endpoint_->openStreams(4, &handles), kStatusSuccess);
    std::atomic<bool> parking{true};
    std::vector<std::thread> threads;
    for (int p = 0; p < kParkers; ++p) {
        threads.emplace_back([this, p] {
            std::mt19937 random(static_cast<uint32_t>(p + 1));
            for (int i = 0; i < kPerParker; ++i) {
                const uint32_t stream = random() % 5;  // 0: the endpoint's own queue
                Request* request = newRequest(stream);
                if (!ntSuccess(endpoint_->park(request, stream))) request->complete(kStatusInvalidDeviceState);
            }
        });
    }
    std::thread answers([this, &parking] {
        while (parking) {
            Request* found = nullptr;
            if (ntSuccess(endpoint_->retrieve([](Request*) { return true; }, &found))) found->complete(kStatusSuccess);
        }
    });
    std::thread churn([this, &parking] {
        for (int round = 0; parking; ++round) {
            endpoint_->purgeStream(1 + round % 4);
            if (round % 8 == 7) {
                endpoint_->closeStreams();
                std::vector<UsbdHandle> reopened;
                endpoint_->openStreams(4, &reopened);
            }
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) t.join();
    parking = false;
    answers.join();
    churn.join();
    endpoint_->closeStreams();
    endpoint_->purge(false);
    EXPECT_EQ(made_.load(), kParkers * kPerParker);
    EXPECT_EQ(completed_.load(), made_.load());
}

// Streams opened while their endpoint goes (a new configuration replaces it) are never kept
// on it: the endpoint is gone with none open, and its handles name nothing.
TEST_F(UsbStreamsTest, StreamsOpenedWhileTheEndpointGoesAreNotKept)
{
    constexpr int kRounds = 10000;
    int kept = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<UsbdHandle> handles;
        ASSERT_EQ(usb_->replaceEndpoints(-1, {{0x83, kPipeBulk, 1024, 0, 0, 4}}, &handles), kStatusSuccess);
        UsbEndpoint* endpoint = usb_->referenceEndpoint(handles[0]);
        ASSERT_NE(endpoint, nullptr);
        std::atomic<bool> go{false};
        std::vector<UsbdHandle> streams;
        std::thread opener([&] {
            while (!go) std::this_thread::yield();
            endpoint->openStreams(1 + round % 3, &streams);
        });
        go = true;
        std::vector<UsbdHandle> none;
        ASSERT_EQ(usb_->replaceEndpoints(-1, {}, &none), kStatusSuccess);
        opener.join();
        if (endpoint->openStreamCount() != 0) ++kept;
        endpoint->closeStreams();
        endpoint->dereference();
    }
    EXPECT_EQ(kept, 0) << "of " << kRounds << " rounds";
}

}  // namespace
