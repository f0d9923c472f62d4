/*
 * Binds a UDP socket to port 5353, joins the multicast DNS group on the loopback interface and
 * serves it from a thread of its own. That thread parses a datagram, stores the query under a
 * mutex, calls the test's answer function and sends its packets back. The thread starts only when
 * both binding and joining worked, so a test checks ready() before it relies on answers. Tests
 * read the recorded queries from their own thread through queries().
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qotest {

// A multicast DNS responder on loopback port 5353 (inside a private network namespace): it
// records every query it hears and sends the packets that answer() gives for it back to the
// querier's address and port, as a responder answers a query that asks for a unicast reply.
class MDNSResponder {
public:
    struct Query {
        std::string from;       // the querier's address
        std::string name;       // the question name, dotted
        uint16_t type = 0;
        uint16_t questionClass = 0;
        size_t questions = 0;
    };
    using Answerer = std::function<std::vector<std::vector<uint8_t>>(const Query&)>;

    explicit MDNSResponder(Answerer answer) : answer_(std::move(answer))
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(5353);
        ip_mreq join{};
        inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
        ready_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                 setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
        // Started in the body, when all members are initialised: mutex_ and queries_ are declared
        // after thread_, and serve() uses both.
        if (ready_) thread_ = std::thread([this] { serve(); });
    }
    ~MDNSResponder()
    {
        // The order matters: serve() uses fd_ until it ends, so the socket is closed only after
        // the join. The flag is seen within about 100 ms, the poll time-out.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    bool ready() const { return ready_; }

    // Returns a copy made under the lock, as serve() may append while the test reads.
    std::vector<Query> queries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queries_;
    }
private:
    void serve()
    {
        std::vector<uint8_t> buffer(9000);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // A DNS header has 12 bytes, and parse() reads bytes 4 and 5 without a check of its
            // own.
            if (n < 12) continue;
            Query q = parse(buffer.data(), static_cast<size_t>(n));
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            q.from = text;
            if ((buffer[2] & 0x80) != 0) continue;  // a response, not a query
            {
                // The lock is released before answer_ runs, so an answer function may call
                // queries() itself.
                std::lock_guard<std::mutex> lock(mutex_);
                queries_.push_back(q);
            }
            for (const auto& packet : answer_(q))
                ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    // Needs n >= 12. Reads the first question only: lengths 6, 4 and 5 before "_qousb", "_tcp" and
    // "local" give "_qousb._tcp.local".
    static Query parse(const uint8_t* p, size_t n)
    {
        Query q;
        q.questions = static_cast<size_t>(p[4] << 8 | p[5]);
        size_t pos = 12;
        while (pos < n && p[pos] != 0 && pos + 1 + p[pos] <= n) {
            if (!q.name.empty()) q.name += '.';
            q.name.append(reinterpret_cast<const char*>(p + pos + 1), p[pos]);
            pos += 1 + p[pos];
        }
        // After a complete name, pos stands on its closing zero; type and class are the four bytes
        // behind it, and stay 0 if the packet ends sooner.
        if (pos + 5 <= n) {
            q.type = static_cast<uint16_t>(p[pos + 1] << 8 | p[pos + 2]);
            q.questionClass = static_cast<uint16_t>(p[pos + 3] << 8 | p[pos + 4]);
        }
        return q;
    }

    Answerer answer_;
    int fd_ = -1;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Query> queries_;
};

}  // namespace qotest
