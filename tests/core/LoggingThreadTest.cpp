// Threads that log leave nothing of the framework's per-thread state behind, and behave as
// joinable threads.

#include "core/LoggingThread.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <wx/log.h>

#include <atomic>
#include <utility>
#include <vector>

namespace {

TEST(LoggingThread, ThreadsThatLogKeepTheHeapFlat)
{
    wxLogNull quiet;  // the lines are not the point; asking the framework whether to log is
    auto logOnce = [] { wxLogMessage("a line from thread %d", 1); };
    for (int i = 0; i < 50; ++i) LoggingThread(logOnce).join();  // caches warm up
    const size_t before = mallinfo2().uordblks;
    const int threads = 2000;
    for (int i = 0; i < threads; ++i) LoggingThread(logOnce).join();
    wxLog::FlushActive();
    const double perThread = (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before)) / threads;
    // A plain thread leaves about 1.6 KB here.
    EXPECT_LT(perThread, 100.0);
}

TEST(LoggingThread, RunsItsWorkOnceAndJoinsWhenMovedOrDropped)
{
    std::atomic<int> runs{0};
    auto work = [&] { ++runs; };
    LoggingThread a(work);
    EXPECT_TRUE(a.joinable());
    LoggingThread b = std::move(a);
    EXPECT_FALSE(a.joinable());
    EXPECT_TRUE(b.joinable());
    b.join();
    EXPECT_FALSE(b.joinable());
    EXPECT_EQ(runs, 1);

    {
        std::vector<LoggingThread> many;
        for (int i = 0; i < 8; ++i) many.emplace_back(work);
        many.front() = LoggingThread(work);  // the one it replaces is joined first
    }  // the rest are joined as they go
    EXPECT_EQ(runs, 10);
    LoggingThread none;
    EXPECT_FALSE(none.joinable());
    none.join();  // nothing to wait for
}

}  // namespace
