#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

#include "connection/ConnectionFlags.h"
#include "connection/Message.h"
#include "connection/TransportSettings.h"

class Connection;

// The byte stream under one server connection, and the framing of messages on it.
//
// A lookup service makes a transport; the Connection that adopts it owns it: it connects it
// when needsConnect() says so, reads with readMsg() on its receive thread and writes with
// sendMsg() on its send thread, closes it, calls freeSSL() after its threads have ended and
// deletes it. The destructor neither closes the socket nor frees TLS state.
//
// Callers never branch on the kind of transport: they read through recv() or sslRecv() and
// write through send() or sslSend(), taking the second of each pair when useTLS() is true.
class Transport : public wxObject {
public:
    Transport(const TransportSettings& settings, const wxString& host, int32_t port, bool useTLS);
    ~Transport() override;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // True while the transport has no socket: the connection runs connect() on its connect
    // thread. False when the link is already up (a socket that a server opened to us).
    virtual bool needsConnect() = 0;

    // Opens the link. Returns the empty text on success, else the error text, which the
    // caller logs and shows. The text may carry outside input (the host): log it through "%s".
    virtual wxString connect() = 0;

    // Ends the link; a receive blocked on another thread returns. Returns the close status, or
    // -1 when there is no socket (also on a second call).
    virtual int32_t close() = 0;

    virtual wxString getPeerCertificateDetails() = 0;
    virtual void freeSSL() = 0;

    // The latest negative result of a TLS read or write; 0 when there was none.
    virtual int32_t getLastError() = 0;

    // Byte-stream operations: the count moved, 0 when the peer closed (or, for the TLS pair,
    // the transport is closing), or negative with the reason in platform::lastSocketError().
    virtual int32_t recv(void* buffer, int32_t size) = 0;
    virtual int32_t sslRecv(void* buffer, int32_t size) = 0;
    virtual int32_t send(const void* data, int32_t length) = 0;
    virtual int32_t sslSend(const void* data, int32_t length) = 0;

    // The peer's address into storage (*length bytes in, the address length out); 0 on success.
    virtual int32_t getPeerName(void* storage, int32_t* length) = 0;

    // Writes head and then body as one piece of the stream: the count taken from both together,
    // with send()'s results otherwise. This one joins them in a buffer of the transport's and
    // writes that through send() or sslSend(); a transport that can hand both to the system at
    // once does so instead. Send thread only.
    virtual int32_t sendGathered(const void* head, int32_t headLength, const void* body, int32_t bodyLength);

    // How many bytes the link has taken from the server so far, counting those of a message
    // that is still arriving; 0 when the link cannot say. Any thread.
    virtual uint64_t bytesArrived() { return 0; }

    // How many of our bytes the server has taken so far, and how many more wait in the link
    // for it to take them; 0 and 0 when the link cannot say. Any thread.
    struct SendProgress {
        uint64_t taken = 0;
        uint64_t waiting = 0;
    };
    virtual SendProgress sendProgress() { return {}; }

    // Writes one message as one frame. The message stays the caller's. Returns true when every
    // byte of the frame was written; false after the failure was logged (and, for a message
    // over the frame size limit, the connection's error flag set). Send thread only.
    bool sendMsg(const MessageHeader* msg);

    // Reads one whole frame and returns its message, owned by the caller. Returns null when
    // the stream ended, failed or was found corrupt (each logged as fixed for it), or without a
    // log line when the connection is stopping. After null the stream is abandoned: there is no
    // resynchronisation. Receive thread only.
    MessagePtr readMsg();

    // The peer's numeric address (IPv4 dotted, IPv6 short form); empty when the peer is unknown
    // or of another family.
    wxString getPeerAddressString();

    // Called by the connection that adopts the transport: its framing then reports through the
    // connection's flags. Until then the transport uses flags of its own (id 0).
    void setConnection(Connection* owner, ConnectionFlags* flags);
    Connection* connection() const { return owner_; }
    ConnectionFlags& flags() { return *flags_; }

    const wxString& host() const { return host_; }
    int32_t port() const { return port_; }
    bool useTLS() const { return useTLS_; }
    int32_t compressionLimit() const { return compressionLimit_; }

protected:
    int32_t compressionLimit_;
    wxString host_;
    int32_t port_;
    bool useTLS_;

private:
    enum class Phase { kFrameHeader, kBody };

    int32_t streamRecv(void* buffer, int32_t size) { return useTLS_ ? sslRecv(buffer, size) : recv(buffer, size); }
    int32_t streamSend(const void* data, int32_t length) { return useTLS_ ? sslSend(data, length) : send(data, length); }
    bool receiveExactly(uint8_t* buffer, uint32_t length, Phase phase);
    // Whether count bytes begin with a header whose payload lies within them; logs the frame's
    // sizes when not.
    bool holdsOneMessage(const uint8_t* bytes, uint32_t count, uint32_t compressedSize, uint32_t uncompressedSize);
    bool sendAll(const uint8_t* head, uint32_t headLength, const uint8_t* body, uint32_t bodyLength);
    void logStreamFailure(bool receiving, int32_t result, int socketError, Phase phase);

    // Grow-only framing buffers; each is used by one thread only.
    struct Buffer {
        uint8_t* data = nullptr;
        uint32_t capacity = 0;
        bool reserve(uint32_t length);
        ~Buffer() { delete[] data; }
    };
    Buffer receiveBuffer_;        // reader: compressed frame bodies as they arrive
    Buffer compressionBuffer_;    // writer: LZ4 output
    Buffer frameBuffer_;          // writer: FrameHeader and body joined, for sendGathered()

    Connection* owner_ = nullptr;
    ConnectionFlags ownFlags_;
    ConnectionFlags* flags_ = &ownFlags_;
};
