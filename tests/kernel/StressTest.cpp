#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "TestDriver.h"
#include "TestRequestSender.h"
#include "support/Patience.h"

using namespace kernel;
using namespace std::chrono_literals;
using Sender = TestRequestSender;

// Many threads forward, retrieve, cancel, purge and close handles on one manual queue for a
// bounded time; afterwards every request must have completed exactly once.
TEST(QueueStress, NoRequestIsLostOrCompletedTwice)
{
    constexpr auto kRunTime = 1500ms;
    constexpr size_t kMaxRequests = 60000;
    TestDriver driver;
    driver.setRecording(false);
    Device* device = nullptr;
    ASSERT_EQ(driver.addDevice(u"ROOT\\QOSTRESS\\0000", u"\\Device\\QOSTRESS", &device), kStatusSuccess);
    IoQueue* park = device->context<TestDriver::TEST_DEVICE_CONTEXT>()->parkQueue;

    std::mutex outcomesMutex;
    std::vector<Sender::OutcomePtr> outcomes;
    std::atomic<uint32_t> nextId{1};
    std::atomic<bool> stop{false};

    // Open handles; forwarders use them under the shared lock, the closer takes one out under
    // the exclusive lock before closing it, as the I/O manager never sends on a closed handle.
    std::shared_mutex filesMutex;
    std::vector<FileObject*> files;
    uint32_t nextPid = 1;
    auto openFile = [&] {
        ProcessIdentity p;
        p.processId = nextPid++;
        FileObject* f = nullptr;
        EXPECT_EQ(FileObject::open(device, p, &f), kStatusSuccess);
        return f;
    };
    for (int i = 0; i < 4; ++i) files.push_back(openFile());

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            while (!stop) {
                uint32_t id = nextId++;
                if (id > kMaxRequests) break;
                Sender::OutcomePtr o;
                {
                    std::shared_lock<std::shared_mutex> lock(filesMutex);
                    FileObject* file = files[random() % files.size()];
                    o = Sender::make(TestDriver::kIoctlPark, u32Bytes(id), 16, file);
                    {
                        std::lock_guard<std::mutex> l(outcomesMutex);
                        outcomes.push_back(o);
                    }
                    device->dispatchRequest(o->request);
                }
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                Request* r = nullptr;
                if (ntSuccess(park->retrieveNextRequest(&r))) {
                    r->completeWithInformation(kStatusSuccess, 1);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    threads.emplace_back([&] {
        // Retrieval by id, racing the cancellers for the same requests.
        std::mt19937 random(99);
        while (!stop) {
            uint32_t id = 1 + random() % std::max<uint32_t>(1, nextId.load());
            auto release = Sender::send(device, TestDriver::kIoctlRelease, u32Bytes(id), 0);
            release->wait();
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            while (!stop) {
                Sender::OutcomePtr victim;
                {
                    std::lock_guard<std::mutex> l(outcomesMutex);
                    if (!outcomes.empty()) victim = outcomes[random() % outcomes.size()];
                }
                if (victim) victim->request->cancel();
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            std::this_thread::sleep_for(3ms);
            park->purgeNoWait();
            std::this_thread::sleep_for(1ms);
            park->start();
        }
    });
    threads.emplace_back([&] {
        std::mt19937 random(7);
        while (!stop) {
            std::this_thread::sleep_for(10ms);
            FileObject* closing;
            {
                std::unique_lock<std::shared_mutex> lock(filesMutex);
                size_t index = random() % files.size();
                closing = files[index];
                files[index] = openFile();
            }
            closing->closeHandle();
        }
    });

    // The race runs for its time, and on however slow a machine until enough requests met it.
    std::this_thread::sleep_for(kRunTime);
    const auto giveUp = std::chrono::steady_clock::now() + qotest::patient(60s);
    for (;;) {
        {
            std::lock_guard<std::mutex> l(outcomesMutex);
            if (outcomes.size() > 100u) break;
        }
        if (std::chrono::steady_clock::now() >= giveUp) break;
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    for (auto& t : threads) t.join();

    // Drain: what still waits is cancelled, the remaining handles close.
    park->purgeNoWait();
    for (FileObject* f : files) f->closeHandle();

    std::map<NtStatus, size_t> byStatus;
    size_t lost = 0;
    size_t twice = 0;
    for (const auto& o : outcomes) {
        if (!o->wait(qotest::patient(5s))) {
            ++lost;
            continue;
        }
        std::lock_guard<std::mutex> l(o->mutex);
        if (o->completions != 1) ++twice;
        byStatus[o->status]++;
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(twice, 0u);
    EXPECT_GT(outcomes.size(), 100u);
    // Every road was taken: retrieval, cancellation (by request, purge or handle close) and
    // refusal by a purged queue.
    EXPECT_GT(byStatus[kStatusSuccess], 0u);
    EXPECT_GT(byStatus[kStatusCancelled], 0u);
    size_t total = 0;
    for (const auto& [status, count] : byStatus) {
        EXPECT_TRUE(status == kStatusSuccess || status == kStatusCancelled || status == kStatusNoSuchDevice)
            << std::hex << status;
        total += count;
    }
    EXPECT_EQ(total, outcomes.size());
    EXPECT_EQ(park->waitingCount(), 0u);
    outcomes.clear();
    device->deleteObject();
    std::printf("requests=%zu success=%zu cancelled=%zu refused=%zu\n", total, byStatus[kStatusSuccess],
                byStatus[kStatusCancelled], byStatus[kStatusNoSuchDevice]);
}
