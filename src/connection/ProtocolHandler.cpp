#include "connection/ProtocolHandler.h"

ProtocolHandler::ProtocolHandler(Connection* connection, ClientDriverSlot& clientDriver)
    : clientDriver_(clientDriver), connection_(connection)
{
}

ProtocolHandler::~ProtocolHandler()
{
    if (thread_.joinable()) {
        queueRxMessage(nullptr);
        thread_.join();
    }
    bindings_.unbindAll();
    for (MessageHeader* msg : rxQueue_) releaseMessage(msg);
}

void ProtocolHandler::start() { thread_ = std::thread(&ProtocolHandler::rxThreadRoutine, this); }

void ProtocolHandler::join()
{
    if (thread_.joinable()) thread_.join();
}

void ProtocolHandler::unbindHandlers() { bindings_.unbindAll(); }

void ProtocolHandler::queueRxMessage(MessageHeader* msg)
{
    {
        std::lock_guard<std::mutex> lock(rxLock_);
        rxQueue_.push_back(msg);
    }
    rxCondition_.notify_one();
}

void ProtocolHandler::rxThreadRoutine()
{
    for (;;) {
        MessageHeader* msg = nullptr;
        {
            std::unique_lock<std::mutex> lock(rxLock_);
            rxCondition_.wait(lock, [this] { return !rxQueue_.empty(); });
            msg = rxQueue_.front();
            rxQueue_.pop_front();
        }
        if (msg == nullptr) return;
        dispatch(MessagePtr(msg));
    }
}

void ProtocolHandler::dispatch(MessagePtr msg)
{
    // No type has a handler yet: the message is released here.
    (void)clientDriver_;
    msg.reset();
}
