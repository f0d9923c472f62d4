/*
 * Wraps the caller's parameters in a Request and ties it to a shared Outcome. When the request
 * completes, its callback copies status, information and output into that outcome under the mutex
 * and wakes wait(). A completion may come before or after send() returns, so a test reads the
 * results from the outcome once wait() has returned true.
 */
#include "TestRequestSender.h"

using namespace kernel;

bool TestRequestSender::Outcome::wait(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The count is tested before sleeping, so a completion that came first still ends the wait at
    // once.
    return changed.wait_for(lock, limit, [this] { return completions > 0; });
}

TestRequestSender::Outcome::~Outcome()
{
    if (request) request->dereference();
}

TestRequestSender::OutcomePtr TestRequestSender::make(uint32_t code, std::vector<uint8_t> input, size_t outputLength,
                                                      FileObject* file, RequestType type)
{
    auto outcome = std::make_shared<Outcome>();
    RequestSetup setup;
    setup.parameters.type = type;
    setup.parameters.ioControlCode = code;
    setup.parameters.outputLength = outputLength;
    setup.input = std::move(input);
    setup.file = file;
    // Weak: a test may end while its request still waits somewhere.
    std::weak_ptr<Outcome> weak = outcome;
    setup.onCompleted = [weak](Request* request) {
        std::shared_ptr<Outcome> raw = weak.lock();
        if (!raw) return;
        std::lock_guard<std::mutex> lock(raw->mutex);
        ++raw->completions;
        raw->status = request->completionStatus();
        raw->information = request->information();
        raw->output = request->returnedOutput();
        raw->changed.notify_all();
    };
    Request* request = nullptr;
    if (!ntSuccess(Request::create(std::move(setup), &request))) return nullptr;
    // This reference belongs to the outcome, whose destructor gives it back.
    request->reference();
    outcome->request = request;
    return outcome;
}

TestRequestSender::OutcomePtr TestRequestSender::send(Device* device, uint32_t code, std::vector<uint8_t> input,
                                                      size_t outputLength, FileObject* file, RequestType type)
{
    OutcomePtr outcome = make(code, std::move(input), outputLength, file, type);
    if (outcome) device->dispatchRequest(outcome->request);
    return outcome;
}
