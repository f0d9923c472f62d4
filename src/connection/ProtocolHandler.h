#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <wx/object.h>

#include "connection/Message.h"
#include "core/ServerConnections.h"
#include "core/ThreadEventBindings.h"

class Connection;

// The logged-in side of one connection: it takes every server message but the pings off the
// connection's receive thread and handles them, one after the other in the order the server
// sent them, on a dispatch thread of its own.
//
// The message table is not filled yet: the dispatch thread takes each message off the queue
// and releases it without effect, and no request handlers are bound. The queue, the thread
// and the life cycle are those the table will use.
class ProtocolHandler : public wxObject {
public:
    // Main thread, during the connection's hand-over. Binds the handler's thread events.
    ProtocolHandler(Connection* connection, ClientDriverSlot& clientDriver);
    // After the dispatch thread has ended (the owner queues null and calls join first).
    // Releases whatever is still queued.
    ~ProtocolHandler() override;
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Starts the dispatch thread. Main thread, once.
    void start();
    // Waits for the dispatch thread to end; it ends at the null message.
    void join();
    // Unbinds every thread-event handler the construction bound. Main thread.
    void unbindHandlers();

    // Appends a message (or null, the stop request) to the queue, which owns it from then on.
    // Never blocks beyond the lock. Any thread.
    void queueRxMessage(MessageHeader* msg);

    Connection* connection() const { return connection_; }

private:
    void rxThreadRoutine();
    void dispatch(MessagePtr msg);

    std::condition_variable rxCondition_;
    std::mutex rxLock_;
    std::deque<MessageHeader*> rxQueue_;
    ClientDriverSlot& clientDriver_;
    Connection* connection_;
    std::thread thread_;
    ThreadEventBindings bindings_;
};
