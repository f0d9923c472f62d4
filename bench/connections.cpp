// A client holding many servers at once: the time from the first found server to every
// connection logged in, and the resident memory and threads that each connection costs.
// The servers are one testhub process whose sessions connect to the client as a reverse
// lookup receives them, so that their memory and threads are not counted here. The bare
// baseline accepts the same sessions and exchanges one frame with each, without any of the
// client's machinery.

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connection/ConnectionManager.h"
#include "connection/TCPTransport.h"
#include "core/ConnectionEvent.h"
#include "core/LocalApplication.h"
#include "core/LookupStateChangePayload.h"
#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string binDir()
{
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string() + "/bin";
}

// A field of /proc/self/status ("VmRSS", "Threads") as a number.
long statusField(const std::string& name)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return 0;
}

// A loopback listener for the sessions that the test server opens to us.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(int backlog)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd, backlog);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept(uint16_t* peerPort)
    {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int s = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        *peerPort = ntohs(peer.sin_port);
        return s;
    }
};

// One testhub process that opens n sessions to port, ended with the run.
struct HubProcess {
    pid_t pid = -1;
    HubProcess(int n, uint16_t port)
    {
        const std::string program = binDir() + "/testhub";
        std::vector<std::string> args{program, "--deadline", "120000", "--log", "/dev/null"};
        const std::string target = "127.0.0.1:" + std::to_string(port);
        for (int i = 0; i < n; ++i) args.insert(args.end(), {"--connect", target});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    }
    ~HubProcess()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

// The client's side: a connection manager on the bus, and the states it reports.
struct Client {
    LocalApplication app{wxTheApp};  // the configuration: every setting at its default
    std::unique_ptr<ConnectionManager> manager;
    ThreadEventBindings bindings;
    size_t loggedIn = 0, closed = 0;
    bool finished = false;

    Client()
    {
        manager = std::make_unique<ConnectionManager>(&app, app.clientDriverSlot());
        bindings.bind(EVT_CONNECTION_STATE, &Client::onState, this);
        bindings.bind(EVT_SHUTDOWN_FINISH, &Client::onFinish, this);
    }
    void onState(wxThreadEvent& e)
    {
        e.Skip();
        ConnectionEvent c;
        if (!ThreadEventBus::takePayload(e, c)) return;
        loggedIn += c.state == 3;
        closed += c.state == 8;
    }
    void onFinish(wxThreadEvent&) { finished = true; }
    template <class F>
    bool pumpUntil(F done, std::chrono::seconds limit)
    {
        const auto until = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > until) return false;
            wxTheApp->ProcessPendingEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

void BM_ConnectionsAllLoggedIn(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Client client;
        Listener listener(n);
        const long rssBefore = statusField("VmRSS");
        const long threadsBefore = statusField("Threads");
        HubProcess hub(n, listener.port);
        std::vector<std::pair<int, uint16_t>> sockets;
        for (int i = 0; i < n; ++i) {
            uint16_t peerPort = 0;
            const int fd = listener.accept(&peerPort);
            if (fd < 0) break;
            sockets.emplace_back(fd, peerPort);
        }
        if (static_cast<int>(sockets.size()) != n) {
            state.SkipWithError("the test server did not open every session");
            return;
        }
        const auto start = Clock::now();
        for (size_t i = 0; i < sockets.size(); ++i) {
            LookupStateChangePayload found;
            found.transport = new TCPTransport(TransportSettings{}, sockets[i].first, "127.0.0.1", sockets[i].second, false);
            found.name = wxString::Format("hub %zu", i);
            ThreadEventBus::postPayload(EVT_SERVER_FOUND, found);
        }
        if (!client.pumpUntil([&] { return client.loggedIn == static_cast<size_t>(n); }, std::chrono::seconds(60))) {
            state.SkipWithError("not every connection logged in");
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(ms / 1000.0);
        state.counters["ms_to_all_logged_in"] = ms;
        state.counters["rss_kib_per_connection"] = static_cast<double>(statusField("VmRSS") - rssBefore) / n;
        state.counters["threads_per_connection"] = static_cast<double>(statusField("Threads") - threadsBefore) / n;

        ThreadEventBus::post(EVT_SHUTDOWN_CONNECTIONS);
        client.pumpUntil([&] { return client.finished; }, std::chrono::seconds(30));
    }
}

// The baseline: the same sessions accepted, and one login frame sent and one answer read on
// each, on one thread, with no connection objects at all.
void BM_BareSessionsAnswered(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Listener listener(n);
        HubProcess hub(n, listener.port);
        std::vector<int> sockets;
        for (int i = 0; i < n; ++i) {
            uint16_t peerPort = 0;
            sockets.push_back(listener.accept(&peerPort));
        }
        const auto start = Clock::now();
        // A stored ping frame: the 8-byte frame header, then a 33-byte message of type 10.
        uint8_t frame[8 + 33] = {};
        frame[4] = 33;
        frame[8] = 10;
        for (int fd : sockets) (void)!::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
        for (int fd : sockets) {
            uint8_t answer[8 + 33];
            (void)!::recv(fd, answer, sizeof answer, MSG_WAITALL);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        for (int fd : sockets) ::close(fd);
    }
}

// A port where nothing listens on loopback: every connect to it is refused at once. Each
// server is another loopback address, so that the manager sees distinct servers.
uint16_t closedPort()
{
    Listener taken(1);
    return taken.port;  // closed again when `taken` goes
}

// Heap held after rounds of connects that fail (a server that cannot be reached, as a manual
// hub list of switched-off servers gives, retried at every refresh). Each failed connect runs
// a connect thread, a delayed close and a close thread, and each of those logs. The counter
// is the heap still in use per failed connect, after the first round has warmed the caches;
// it should stay near zero however many rounds run.
void BM_FailedConnectsHeapGrowth(benchmark::State& state)
{
    const int perRound = static_cast<int>(state.range(0));
    const int rounds = 6;
    const uint16_t port = closedPort();
    for (auto _ : state) {
        Client client;
        size_t afterWarmUp = 0;
        for (int round = 0; round < rounds; ++round) {
            const size_t closedBefore = client.closed;
            for (int i = 0; i < perRound; ++i) {
                TransportSettings settings;
                settings.connectTimeoutMs = 2000;
                LookupStateChangePayload found;
                found.transport = new TCPTransport(settings, platform::kInvalidSocket,
                                                  wxString::Format("127.0.%d.%d", i / 200, 1 + i % 200), port, false);
                found.name = wxString::Format("unreachable %d", i);
                ThreadEventBus::postPayload(EVT_SERVER_FOUND, found);
            }
            if (!client.pumpUntil([&] { return client.closed >= closedBefore + perRound; }, std::chrono::seconds(60))) {
                state.SkipWithError("not every failed connection closed");
                return;
            }
            // The manager deletes a closed connection once its report is handled.
            client.pumpUntil([&] { return client.manager->connectionCount() == 0; }, std::chrono::seconds(10));
            if (round == 0) afterWarmUp = mallinfo2().uordblks;
        }
        const double connects = static_cast<double>(perRound) * (rounds - 1);
        state.counters["heap_bytes_per_failed_connect"] =
            (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(afterWarmUp)) / connects;
        ThreadEventBus::post(EVT_SHUTDOWN_CONNECTIONS);
        client.pumpUntil([&] { return client.finished; }, std::chrono::seconds(30));
    }
}

}  // namespace

BENCHMARK(BM_FailedConnectsHeapGrowth)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsAllLoggedIn)->Arg(250)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSessionsAnswered)->Arg(250)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    wxInitializer framework;
    if (!framework.IsOk()) return 1;
    // Log lines of the connections (their ends at shutdown) are not part of the measurement.
    wxLog::EnableLogging(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
