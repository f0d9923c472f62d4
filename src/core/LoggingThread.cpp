/*
 * Runs a callable on a joinable wxThread held by a movable handle. The handle owns the thread
 * object from a successful start until join, which waits and then frees it, so a second join does
 * nothing.
 */
#include "core/LoggingThread.h"

#include <system_error>
#include <wx/thread.h>

class LoggingThread::Body : public wxThread {
public:
    explicit Body(std::function<void()> work) : wxThread(wxTHREAD_JOINABLE), work_(std::move(work)) {}

private:
    ExitCode Entry() override
    {
        work_();
        return nullptr;
    }
    std::function<void()> work_;
};

LoggingThread::LoggingThread(std::function<void()> work) : thread_(std::make_unique<Body>(std::move(work)))
{
    if (thread_->Run() != wxTHREAD_NO_ERROR) {
        thread_.reset();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start a thread");
    }
}

LoggingThread::LoggingThread() = default;

LoggingThread::~LoggingThread()
{
    if (joinable()) join();
}

LoggingThread::LoggingThread(LoggingThread&& other) noexcept = default;

LoggingThread& LoggingThread::operator=(LoggingThread&& other) noexcept
{
    if (this != &other) {
        // The old thread must finish before its object is replaced, because Entry still uses work_
        // inside that object.
        if (joinable()) join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void LoggingThread::join()
{
    if (!thread_) return;
    thread_->Wait();
    thread_.reset();
}
