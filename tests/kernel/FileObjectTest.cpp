/*
 * Opens and closes handles on a device through FileObject and checks, from the driver's event
 * list, which callbacks ran, in what order and as which process. An open runs the create callback.
 * A close cancels the handle's requests that are still queued, runs cleanup, and runs close once
 * no request of that handle is left with the driver. Requests are sent with the parking control
 * code, so they stay queued until a close cancels them or the test retrieves and completes them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestDriver.h"
#include "TestRequestSender.h"

using namespace kernel;
using Sender = TestRequestSender;

namespace {

// Each test gets its own driver_ and event list. TearDown deletes whatever device_ points to, so a
// test that deletes the device itself has to add it again.
class FileFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(driver_.addDevice(u"ROOT\\QOFILE\\0000", u"\\Device\\QOFILE", &device_), kStatusSuccess);
    }
    void TearDown() override { device_->deleteObject(); }

    // Uses EXPECT because a function that returns a value can't use ASSERT; callers that need the
    // file check the pointer. The caller has to close the handle unless the device goes first.
    FileObject* open(uint32_t pid, const KString& image = u"/usr/bin/qocl32")
    {
        ProcessIdentity process;
        process.processId = pid;
        process.imageName = image;
        FileObject* file = nullptr;
        EXPECT_EQ(FileObject::open(device_, process, &file), kStatusSuccess);
        return file;
    }

    TestDriver driver_;
    Device* device_ = nullptr;
};

}  // namespace

TEST_F(FileFixture, CreateSeesTheOpenerAsCurrentProcessAndAttachesTheFileContext)
{
    EXPECT_EQ(currentProcess(), nullptr);
    FileObject* file = open(7, u"/opt/twui/bin/twui");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->context<TestDriver::FILE_CONTEXT>()->openerId, 7u);
    EXPECT_EQ(file->opener().processId, 7u);
    EXPECT_EQ(file->device(), device_);
    EXPECT_EQ(driver_.events(), std::vector<std::string>{"create 7 /opt/twui/bin/twui"});
    // The opener was current for the create callback and must not be left set afterwards.
    EXPECT_EQ(currentProcess(), nullptr);
    file->closeHandle();
}

TEST_F(FileFixture, RefusedCreateLeavesNoFileObjectAndNoCleanup)
{
    ProcessIdentity process;
    process.processId = 3;
    process.imageName = u"refuse";
    FileObject* file = nullptr;
    EXPECT_EQ(FileObject::open(device_, process, &file), kStatusAccessDenied);
    EXPECT_EQ(file, nullptr);
    // No cleanup or close follows a refused create, so a driver can't count on those callbacks to
    // undo what its create did.
    EXPECT_EQ(driver_.events(), std::vector<std::string>{"create 3 refuse"});
}

TEST_F(FileFixture, HandleCloseCancelsItsQueuedRequestsThenCleansUpThenCloses)
{
    FileObject* mine = open(1);
    FileObject* other = open(2);
    // The values 10, 11 and 20 tag the requests. The cancel events show the tags again, in the
    // order the requests were sent.
    auto a = Sender::send(device_, TestDriver::kIoctlPark, u32Bytes(10), 16, mine);
    auto b = Sender::send(device_, TestDriver::kIoctlPark, u32Bytes(11), 16, mine);
    auto c = Sender::send(device_, TestDriver::kIoctlPark, u32Bytes(20), 16, other);

    mine->closeHandle();
    ASSERT_TRUE(a->wait());
    ASSERT_TRUE(b->wait());
    EXPECT_EQ(a->status, kStatusCancelled);
    EXPECT_EQ(b->status, kStatusCancelled);
    EXPECT_EQ(c->completions, 0);  // another handle's request stays
    // Cleanup found none of its requests still queued, and ran as the closing process.
    EXPECT_EQ(driver_.events(), (std::vector<std::string>{"create 1 /usr/bin/qocl32", "create 2 /usr/bin/qocl32",
                                                          "cancel 10", "cancel 11", "cleanup 1 queued=0 current=1",
                                                          "close 1"}));
    ProcessIdentity closer;  // the handle was passed on and its last holder closes it
    closer.processId = 9;
    other->closeHandle(&closer);
    EXPECT_EQ(driver_.events().back(), "close 2");
    EXPECT_EQ(driver_.events()[driver_.events().size() - 2], "cleanup 2 queued=0 current=9");
    ASSERT_TRUE(c->wait());
    EXPECT_EQ(c->status, kStatusCancelled);
}

TEST_F(FileFixture, CloseWaitsForRequestsTheDriverStillHolds)
{
    FileObject* file = open(4);
    // The extra reference keeps the object readable after its close, so isDeleted() can still be
    // asked; it is given back at the end.
    file->reference();
    auto held = Sender::send(device_, TestDriver::kIoctlPark, u32Bytes(30), 16, file);
    Request* r = nullptr;
    IoQueue* park = device_->context<TestDriver::TEST_DEVICE_CONTEXT>()->parkQueue;
    // Once retrieved, the request is out of reach of the cancelling that a handle close does, and
    // the close callback has to wait for its completion.
    ASSERT_EQ(park->retrieveNextRequest(&r), kStatusSuccess);  // now in the driver's hands

    file->closeHandle();
    file->closeHandle();  // a second close changes nothing
    EXPECT_TRUE(file->isCleanedUp());
    EXPECT_EQ(driver_.events().back(), "cleanup 4 queued=0 current=4");  // no close yet

    // Completing the last outstanding request runs the close callback before complete() returns,
    // as the next line checks without waiting.
    r->complete(kStatusSuccess);
    EXPECT_EQ(driver_.events().back(), "close 4");
    EXPECT_TRUE(file->isDeleted());
    file->dereference();
}

TEST_F(FileFixture, DeviceRemovalEndsOpenFilesWithoutCallingTheDriver)
{
    FileObject* file = open(5);
    file->reference();
    device_->deleteObject();
    EXPECT_TRUE(file->isDeleted());
    file->dereference();
    // TearDown needs a live device_ to delete. The same names can be used again once the old
    // device is gone.
    ASSERT_EQ(driver_.addDevice(u"ROOT\\QOFILE\\0000", u"\\Device\\QOFILE", &device_), kStatusSuccess);
    EXPECT_EQ(driver_.events(), std::vector<std::string>{"create 5 /usr/bin/qocl32"});
}

TEST_F(FileFixture, DeviceBeingRemovedRefusesNewHandles)
{
    // The device still exists but takes no more opens, and the refusal comes before the create
    // callback.
    device_->stopAcceptingRequests();
    ProcessIdentity process;
    FileObject* file = nullptr;
    EXPECT_EQ(FileObject::open(device_, process, &file), kStatusNoSuchDevice);
    EXPECT_EQ(file, nullptr);
    EXPECT_TRUE(driver_.events().empty());
}

// An exclusive device (a COM port) serves one handle at a time: a second opener is refused
// without reaching the driver, also when the first open was refused by the driver, and the
// device can be opened again as soon as the handle holding it is closed, even while a request
// of that handle is still in the driver's hands. A device that is not exclusive takes many.
TEST_F(FileFixture, AnExclusiveDeviceTakesOneHandleAtATimeUntilItIsClosed)
{
    Device* port = nullptr;
    ASSERT_EQ(driver_.addDevice(u"ROOT\\QOPORT\\0000", u"\\Device\\QOPORT", &port, true), kStatusSuccess);
    ProcessIdentity process;
    process.processId = 3;
    process.imageName = u"refuse";
    FileObject* file = nullptr;
    EXPECT_EQ(FileObject::open(port, process, &file), kStatusAccessDenied);  // by the driver
    process.imageName = u"/usr/bin/term";
    // The open that the driver refused must not have kept the device's one place, or this one
    // would fail too.
    ASSERT_EQ(FileObject::open(port, process, &file), kStatusSuccess);
    file->reference();
    auto held = Sender::send(port, TestDriver::kIoctlPark, u32Bytes(40), 16, file);
    Request* r = nullptr;
    IoQueue* park = port->context<TestDriver::TEST_DEVICE_CONTEXT>()->parkQueue;
    ASSERT_EQ(park->retrieveNextRequest(&r), kStatusSuccess);

    FileObject* second = nullptr;
    process.processId = 4;
    EXPECT_EQ(FileObject::open(port, process, &second), kStatusAccessDenied);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(driver_.events(), (std::vector<std::string>{"create 3 refuse", "create 3 /usr/bin/term"}));

    file->closeHandle();
    // Request 40 is still with the driver, so the first file is cleaned up but not closed; its
    // place is free all the same.
    ASSERT_EQ(FileObject::open(port, process, &second), kStatusSuccess);
    EXPECT_EQ(driver_.events().back(), "create 4 /usr/bin/term");
    r->complete(kStatusSuccess);
    ASSERT_TRUE(held->wait());
    file->dereference();
    FileObject* third = nullptr;
    // The second handle holds the place now. The late end of the first file must not have freed it
    // again.
    EXPECT_EQ(FileObject::open(port, process, &third), kStatusAccessDenied);
    second->closeHandle();
    port->deleteObject();

    // The fixture's device was added without the exclusive argument, so two handles can be open on
    // it together.
    FileObject* shared[2] = {open(5), open(6)};
    EXPECT_NE(shared[0], nullptr);
    EXPECT_NE(shared[1], nullptr);
    for (FileObject* f : shared)
        if (f) f->closeHandle();
}
