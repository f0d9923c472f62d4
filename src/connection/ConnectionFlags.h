#pragma once

#include <atomic>

// The state of a connection that its transport's frame reader and writer read and set. The
// connection owns it and hands it to the transport when it adopts the transport. Each flag
// but bodyArriving only ever changes from clear to set while the connection's threads run.
struct ConnectionFlags {
    int id = 0;                             // the connection's id, shown in log texts
    std::atomic<bool> rxStop{false};        // set when the connection closes: the reader gives up
    std::atomic<bool> rxFinished{false};    // set when the receive thread has ended
    std::atomic<bool> txFinished{false};    // set when the send thread has ended
    std::atomic<bool> error{false};         // set by the writer when it refuses a message
    std::atomic<bool> bodyArriving{false};  // set while the reader waits for the rest of a frame
};
