// The console roles' cost as a user's script sees it, each beside a bare program in the same
// run: a one-shot command ("qocl32 -t", spawn to exit) against pipe_peer sending the same
// request over the same socket; the service's start (spawn to its first answer on the pipe)
// against pipe_peer serving that socket; and LIST over the pipe with 750 devices announced
// by testhub. Each pair alternates its two sides, so that load on the machine falls on both.

#include "platform/win32/Pipe.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPipe = "\\\\.\\pipe\\qoclient";

std::string buildDir() { return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string(); }
std::string program(const char* name) { return buildDir() + "/bin/" + name; }
std::string peer() { return buildDir() + "/bench/pipe_peer"; }

// A machine folder of its own for one benchmark; the children inherit it.
struct Machine {
    std::string dir;
    Machine()
    {
        char tmpl[] = "/tmp/qocl-bench.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("QOCL_SYSROOT", (dir + "/machine").c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        unsetenv("DISPLAY");
        std::filesystem::create_directories(dir + "/machine/Pipe");
    }
    ~Machine() { std::filesystem::remove_all(dir); }
    std::string socket() const { return platform::pipeSocketPath(kPipe); }
};

// Starts a program with its output thrown away.
pid_t spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitFor(pid);
}

// One request over the pipe; the reply, or empty when nobody answers.
std::string exchange(const std::string& request)
{
    uint32_t error = 0;
    auto c = platform::connectPipe(kPipe, &error);
    std::string reply;
    if (!c || !c->writeMessage(request, &error) || c->readMessage(reply, 64 << 20, &error) != platform::PipeReadStatus::Ok)
        return "";
    return reply;
}

// Polls the pipe until it answers "IS SERVICE" with TRUE; false after the deadline.
bool waitForAnswer(std::chrono::milliseconds deadline)
{
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        if (exchange("IS SERVICE") == "TRUE") return true;
        std::this_thread::sleep_for(100us);
    }
    return false;
}

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void reportPair(benchmark::State& state, const std::vector<double>& bare, const std::vector<double>& road)
{
    const double b = median(bare), r = median(road);
    state.counters["bare_ms"] = b;
    state.counters["qocl32_ms"] = r;
    state.counters["ratio"] = b > 0 ? r / b : 0;
    std::ifstream loadavg("/proc/loadavg");
    double load = 0;
    loadavg >> load;
    state.counters["load1"] = load;
}

// The service as the tests of this file run it: no search of the network, a file log.
pid_t startService(const Machine& machine, const std::string& config = "")
{
    std::vector<std::string> args{program("qocl32"), "-n", "-e", "-l", machine.dir + "/q.log"};
    if (!config.empty()) args.insert(args.end(), {"-c", config});
    return spawn(args);
}

// `qocl32 -t "IS SERVICE"` against pipe_peer sending the same request, to a running service.
void BM_OneShotCommand(benchmark::State& state)
{
    Machine machine;
    const pid_t service = startService(machine);
    if (!waitForAnswer(30s)) {
        state.SkipWithError("the service did not answer");
        stop(service);
        return;
    }
    std::vector<double> bare, road;
    for (auto _ : state) {
        auto start = Clock::now();
        if (waitFor(spawn({peer(), "client", machine.socket(), "IS SERVICE"})) != 0) state.SkipWithError("peer failed");
        bare.push_back(millisSince(start));
        start = Clock::now();
        if (waitFor(spawn({program("qocl32"), "-t", "IS SERVICE"})) != 0) state.SkipWithError("qocl32 -t failed");
        road.push_back(millisSince(start));
    }
    stop(service);
    reportPair(state, bare, road);
}

// From spawning the service to its first answer, against pipe_peer serving the same socket;
// the service is started with the given arguments.
void serviceStartToFirstAnswer(benchmark::State& state, const std::vector<std::string>& arguments)
{
    Machine machine;
    std::vector<std::string> service{program("qocl32")};
    for (const std::string& a : arguments) service.push_back(a == "LOG" ? machine.dir + "/q.log" : a);
    std::vector<double> bare, road;
    for (auto _ : state) {
        auto start = Clock::now();
        pid_t pid = spawn({peer(), "server", machine.socket(), "TRUE"});
        if (!waitForAnswer(30s)) state.SkipWithError("pipe_peer did not answer");
        bare.push_back(millisSince(start));
        state.PauseTiming();
        stop(pid);
        state.ResumeTiming();

        start = Clock::now();
        pid = spawn(service);
        if (!waitForAnswer(30s)) state.SkipWithError("the service did not answer");
        road.push_back(millisSince(start));
        state.PauseTiming();
        stop(pid);
        state.ResumeTiming();
    }
    reportPair(state, bare, road);
}

// The service as the installer registers it ("qocl32 -i" installs "qocl32 -n"): it logs to the
// system's event log and searches the network (inside the benchmark's namespace, loopback only).
void BM_ServiceStartToFirstAnswer(benchmark::State& state) { serviceStartToFirstAnswer(state, {"-n"}); }

// The same with a log file, whose every record is committed to disk before the next step.
void BM_ServiceWithLogFileStartToFirstAnswer(benchmark::State& state)
{
    serviceStartToFirstAnswer(state, {"-n", "-e", "-l", "LOG"});
}

// LIST over the pipe while one server announces 750 devices.
void BM_List750Devices(benchmark::State& state)
{
    constexpr int kDevices = 750;
    Machine machine;
    const std::string portFile = machine.dir + "/hub.out";
    std::vector<std::string> hub{program("testhub"), "--listen", "127.0.0.1:0", "--deadline", "600000"};
    for (int i = 0; i < kDevices; ++i) {
        hub.push_back("--device");
        hub.push_back("addr=" + std::to_string(100 + i) + ",kind=loopback");
    }
    std::vector<char*> argv;
    for (const std::string& a : hub) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, portFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t hubPid = -1;
    posix_spawn(&hubPid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);

    int port = 0;
    for (auto end = Clock::now() + 30s; port == 0 && Clock::now() < end; std::this_thread::sleep_for(10ms)) {
        std::ifstream out(portFile);
        std::string word;
        if (out >> word && word == "PORT") out >> port;
    }
    const std::string config = machine.dir + "/qocl.ini";
    std::ofstream(config) << "[Settings]\nManualHubs=127.0.0.1:" << port << "\n";
    const pid_t service = startService(machine, config);
    auto devicesListed = [] {
        const std::string list = exchange("LIST");
        size_t count = 0;
        for (size_t at = list.find("--> "); at != std::string::npos; at = list.find("--> ", at + 1)) ++count;
        return count;
    };
    bool ready = port != 0 && waitForAnswer(30s);
    for (auto end = Clock::now() + 60s; ready && devicesListed() < kDevices; std::this_thread::sleep_for(50ms))
        if (Clock::now() > end) ready = false;
    if (!ready) {
        state.SkipWithError("the service did not list the hub's devices");
    } else {
        std::vector<double> times;
        for (auto _ : state) {
            const auto start = Clock::now();
            if (exchange("LIST").empty()) state.SkipWithError("LIST failed");
            times.push_back(millisSince(start));
        }
        state.counters["list_ms"] = median(times);
    }
    stop(service);
    stop(hubPid);
}

}  // namespace

BENCHMARK(BM_OneShotCommand)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceStartToFirstAnswer)->Iterations(41)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceWithLogFileStartToFirstAnswer)->Iterations(41)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List750Devices)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
