// Pipe command latency and throughput: "IS SERVICE" against a running service (qocl32 -n),
// against a bare Unix-socket echo server in the same run, one connection per request as the
// command client makes them. Reported as a ratio in the counters.

#include "control/IPCClient.h"
#include "core/ProcessEntry.h"
#include "platform/win32/Pipe.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Times one request and reply over a fresh connection, once against a spawned service process and
// once against an in-process echo thread. Both servers are function-local statics, started by the
// first benchmark that asks for them and shared by all its threads until exit. The service has to
// come first, since its constructor sets the environment variables that the child inherits. Each
// benchmark thread then runs the same timing loop and reports its own percentiles.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string binDir()
{
    // Two parents up from the resolved executable: /build/bench/x gives /build, hence /build/bin.
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string() + "/bin";
}

// A service in a machine folder of its own for the length of the run.
struct ServiceUnderTest {
    pid_t pid = -1;
    std::string dir;

    ServiceUnderTest()
    {
        char tmpl[] = "/tmp/qocl-bench.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("QOCL_SYSROOT", (dir + "/machine").c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        std::string program = binDir() + "/qocl32";
        std::string log = dir + "/q.log";
        const char* argv[] = {program.c_str(), "-n", "-e", "-l", log.c_str(), nullptr};
        // The child gets environ as it stands here, so the setenv calls must precede the spawn.
        posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ);
        core::resetProcessState(0, nullptr);
        // Polls until the service answers TRUE, sleeping 50 ms after each failed try, so the
        // sleeps add up to at most 10 s. Running out of tries raises no error here.
        for (int i = 0; i < 200; ++i) {
            wxString reply, error;
            if (sendIPCCommand("IS SERVICE", reply, error) && reply == "TRUE") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~ServiceUnderTest()
    {
        // Without this guard a pid of -1 would make kill signal every process it may reach.
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Reaps the child, so it has exited before its folder is deleted.
            waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }
};

ServiceUnderTest& service()
{
    static ServiceUnderTest s;
    return s;
}

// The baseline: a thread that answers each length-prefixed message with the same bytes.
struct EchoServer {
    std::unique_ptr<platform::PipeListener> listener;
    std::thread thread;
    EchoServer()
    {
        uint32_t error = 0;
        listener = platform::PipeListener::create("\\\\.\\pipe\\bench-echo", &error);
        thread = std::thread([this] {
            uint32_t e = 0;
            while (auto c = listener->accept(&e)) {
                // Each connection moves into its own detached thread, so accept can go on to the
                // next of several concurrent clients.
                std::thread([c = std::move(c)]() mutable {
                    std::string m;
                    uint32_t e2 = 0;
                    while (c->readMessage(m, 4095, &e2) == platform::PipeReadStatus::Ok) c->writeMessage("TRUE", &e2);
                }).detach();
            }
        });
    }
    ~EchoServer()
    {
        // The thread loops in accept, so the cancel must come before the join that waits for it.
        listener->cancel();
        thread.join();
    }
};

EchoServer& echo()
{
    static EchoServer e;
    return e;
}

bool echoExchange()
{
    uint32_t error = 0;
    // Connecting on each call puts the connection's setup and teardown inside the measured time.
    auto c = platform::connectPipe("\\\\.\\pipe\\bench-echo", &error);
    if (!c || !c->writeMessage("IS SERVICE", &error)) return false;
    std::string reply;
    return c->readMessage(reply, 1 << 20, &error) == platform::PipeReadStatus::Ok;
}

bool serviceExchange()
{
    wxString reply, error;
    return sendIPCCommand("IS SERVICE", reply, error);
}

void report(benchmark::State& state, std::vector<double>& micros)
{
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    state.counters["p50_us"] = benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
    // The index stays below the size: 200 samples give 198, and 100 give 99, the largest.
    // kAvgThreads then averages the threads' percentiles, which is not a percentile of the pooled
    // samples.
    state.counters["p99_us"] = benchmark::Counter(micros[micros.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

template <bool (*Exchange)()>
void exchangeLoop(benchmark::State& state)
{
    // Local to each benchmark thread, so recording a sample needs no lock.
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!Exchange()) state.SkipWithError("exchange failed");
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, micros);
}

void BM_BareUnixSocketEcho(benchmark::State& state)
{
    service();  // both in the same machine folder
    echo();
    exchangeLoop<echoExchange>(state);
}

void BM_ServicePipeCommand(benchmark::State& state)
{
    service();
    exchangeLoop<serviceExchange>(state);
}

}  // namespace

// Wall time counts here because much of an exchange is spent waiting on another thread or process,
// which the caller's CPU time would leave out.
BENCHMARK(BM_BareUnixSocketEcho)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_ServicePipeCommand)->UseRealTime()->Threads(1)->Threads(8);

BENCHMARK_MAIN();
