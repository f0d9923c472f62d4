// The bare baseline of the console-role benchmarks: the smallest program that speaks the
// pipe's wire format (a 32-bit little-endian length, then that many bytes) on the same
// Unix-domain socket, with nothing but the C library.
//
//   pipe_peer client SOCKET REQUEST   sends one request, prints the reply, exits
//   pipe_peer server SOCKET REPLY     answers every request with REPLY until killed

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool sendAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool readAll(int fd, void* data, size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sendMessage(int fd, const std::string& text)
{
    const uint32_t size = static_cast<uint32_t>(text.size());
    const unsigned char length[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                     static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    return sendAll(fd, length, 4) && sendAll(fd, text.data(), text.size());
}

bool readMessage(int fd, std::string& text)
{
    unsigned char length[4];
    if (!readAll(fd, length, 4)) return false;
    const uint32_t size = length[0] | length[1] << 8 | length[2] << 16 | uint32_t(length[3]) << 24;
    if (size > (1u << 24)) return false;
    text.resize(size);
    return readAll(fd, text.data(), size);
}

sockaddr_un address(const char* path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    return a;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s client|server SOCKET TEXT\n", argv[0]);
        return 2;
    }
    const sockaddr_un where = address(argv[2]);
    const std::string text = argv[3];
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return 1;
    if (std::strcmp(argv[1], "client") == 0) {
        std::string reply;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || !sendMessage(fd, text) ||
            !readMessage(fd, reply))
            return 1;
        std::printf("%s\n", reply.c_str());
        return 0;
    }
    unlink(argv[2]);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || listen(fd, 64) != 0) return 1;
    for (;;) {
        const int client = accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        std::string request;
        while (readMessage(client, request) && sendMessage(client, text)) {
        }
        close(client);
    }
}
