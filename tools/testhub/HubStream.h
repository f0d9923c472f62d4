#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace testhub {

// The byte stream of one session, plain or TLS. One thread may read while another writes.
// Owns its socket; the descriptor is closed only when the stream is destroyed, so a thread
// still waiting on it never waits on a reused number.
class HubStream {
public:
    explicit HubStream(int fd);
    virtual ~HubStream();
    HubStream(const HubStream&) = delete;
    HubStream& operator=(const HubStream&) = delete;

    // Waits up to timeoutMs for bytes. Returns how many were read, 0 when none came in time,
    // -1 when the stream ended or failed (error() says which).
    virtual long readSome(uint8_t* data, size_t count, int timeoutMs) = 0;
    // Writes every byte, waiting while the peer does not read. False when the stream failed
    // or was closed meanwhile.
    virtual bool writeAll(const uint8_t* data, size_t count) = 0;

    // Ends our sending direction (the peer reads an orderly end) and keeps reading.
    void shutdownWrite();
    // Drops the connection with a reset: the peer's next read or write fails abruptly.
    void abortWithReset();
    // Ends both directions; waiting reads and writes return at once.
    void close();
    bool closed() const { return closed_; }

    std::string error() const;
    int fd() const { return fd_; }

protected:
    // Waits until the socket is ready for events; false on timeout, error or close.
    bool waitReady(short events, int timeoutMs);
    void setError(const std::string& text);

    const int fd_;
    std::atomic<bool> closed_{false};

private:
    mutable std::mutex errorLock_;  // the reader and the writer may both fail
    std::string error_;
};

}  // namespace testhub
