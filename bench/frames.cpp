// Frame encode + decode throughput (Transport::sendMsg then Transport::readMsg over memory) for
// small, medium and large messages, stored and LZ4-compressed, each with its ratio against the
// bare work measured in the same run: two memcpy of the message (into the frame, out of it)
// and one LZ4_compress_default + LZ4_decompress_safe of it. Then stored frames over a local
// socket pair between two TCP transports (a writer here, a reader on a thread of its own), with
// the head and body handed to the socket in one gathered write, beside the same writer joining
// them in a buffer first (what a transport that cannot gather does).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "../tests/support/MemoryTransport.h"
#include "connection/TCPTransport.h"

namespace {

// A message of the given total length whose payload looks like USB traffic: runs of equal
// bytes and small counters among random bytes, so that LZ4 finds something to do.
MessagePtr sampleMessage(uint32_t total)
{
    MessagePtr msg(newMessage(total - kMessageHeaderSize));
    msg->type = 19;
    msg->address = 7;
    std::mt19937 random(5);
    uint8_t* p = messageBytes(msg.get());
    for (uint32_t i = kMessageHeaderSize; i < total; ++i) {
        const uint32_t r = random();
        p[i] = (i / 64) % 3 == 0 ? static_cast<uint8_t>(r) : static_cast<uint8_t>((i / 8) & 0x0f);
    }
    return msg;
}

// Time per run of fn, measured over at least 50 ms.
template <typename Fn>
double nanosecondsPerRun(Fn fn)
{
    using Clock = std::chrono::steady_clock;
    size_t runs = 0;
    const auto start = Clock::now();
    auto now = start;
    while (now - start < std::chrono::milliseconds(50)) {
        for (int i = 0; i < 16; ++i) fn();
        runs += 16;
        now = Clock::now();
    }
    return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(runs);
}

double memcpyBaseline(const MessageHeader* msg)
{
    const size_t length = messageLength(*msg);
    std::vector<uint8_t> frame(length + 8), out(length);
    return nanosecondsPerRun([&] {
        std::memcpy(frame.data() + 8, msg, length);
        benchmark::DoNotOptimize(frame.data());
        std::memcpy(out.data(), frame.data() + 8, length);
        benchmark::DoNotOptimize(out.data());
    });
}

double lz4Baseline(const MessageHeader* msg)
{
    const int length = static_cast<int>(messageLength(*msg));
    std::vector<char> block(LZ4_compressBound(length)), out(length);
    return nanosecondsPerRun([&] {
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(msg), block.data(), length, length);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(LZ4_decompress_safe(block.data(), out.data(), n > 0 ? n : 1, length));
    });
}

void encodeDecode(benchmark::State& state, bool compress)
{
    const uint32_t total = static_cast<uint32_t>(state.range(0));
    MessagePtr msg = sampleMessage(total);
    TransportSettings settings;
    settings.compressionLimit = compress ? 0 : -1;  // 0 offers every message to LZ4; -1 none
    qotest::MemoryTransport transport(settings);

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        transport.sent.clear();
        if (!transport.sendMsg(msg.get())) state.SkipWithError("send failed");
        transport.setSource(transport.sent.data(), transport.sent.size());
        MessagePtr back = transport.readMsg();
        if (!back) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back.get());
    }
    const double frameNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
    state.counters["wire_bytes"] = static_cast<double>(transport.sent.size());
    state.counters["x_memcpy"] = frameNs / memcpyBaseline(msg.get());
    state.counters["x_bare_lz4"] = frameNs / lz4Baseline(msg.get());
}

void BM_FrameStored(benchmark::State& state) { encodeDecode(state, false); }
void BM_FrameLZ4(benchmark::State& state) { encodeDecode(state, true); }

void BM_Memcpy(benchmark::State& state)
{
    MessagePtr msg = sampleMessage(static_cast<uint32_t>(state.range(0)));
    const size_t length = messageLength(*msg);
    std::vector<uint8_t> frame(length + 8), out(length);
    for (auto _ : state) {
        std::memcpy(frame.data() + 8, msg.get(), length);
        benchmark::DoNotOptimize(frame.data());
        std::memcpy(out.data(), frame.data() + 8, length);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BareLZ4(benchmark::State& state)
{
    MessagePtr msg = sampleMessage(static_cast<uint32_t>(state.range(0)));
    const int length = static_cast<int>(messageLength(*msg));
    std::vector<char> block(LZ4_compressBound(length)), out(length);
    for (auto _ : state) {
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(msg.get()), block.data(), length, length);
        benchmark::DoNotOptimize(LZ4_decompress_safe(block.data(), out.data(), n > 0 ? n : 1, length));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A TCP transport that joins a frame's head and body before writing them, as the base does.
class JoiningTransport : public TCPTransport {
public:
    using TCPTransport::TCPTransport;
    int32_t sendGathered(const void* head, int32_t headLength, const void* body, int32_t bodyLength) override
    {
        return Transport::sendGathered(head, headLength, body, bodyLength);
    }
};

template <class Writer>
void overSocket(benchmark::State& state)
{
    const uint32_t total = static_cast<uint32_t>(state.range(0));
    MessagePtr msg = sampleMessage(total);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    TransportSettings settings;
    settings.compressionLimit = -1;  // stored frames only
    Writer writer(settings, fds[0], "127.0.0.1", 1, false);
    TCPTransport reader(settings, fds[1], "127.0.0.1", 2, false);
    std::atomic<int64_t> received{0};
    std::thread drain([&] {
        while (MessagePtr back = reader.readMsg()) received.fetch_add(1, std::memory_order_relaxed);
    });
    int64_t sent = 0;
    for (auto _ : state) {
        if (!writer.sendMsg(msg.get())) {
            state.SkipWithError("send failed");
            break;
        }
        ++sent;
    }
    while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
    writer.close();
    drain.join();
    reader.close();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}

void BM_FrameStoredOverSocketGathered(benchmark::State& state) { overSocket<TCPTransport>(state); }
void BM_FrameStoredOverSocketJoined(benchmark::State& state) { overSocket<JoiningTransport>(state); }

}  // namespace

BENCHMARK(BM_FrameStoredOverSocketGathered)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_FrameStoredOverSocketJoined)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_FrameStored)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_FrameLZ4)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_BareLZ4)->Arg(64)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
