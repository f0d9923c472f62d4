// The main road's cost, side by side in one run, on both roads: the round trip of a 64-byte
// control transfer and the throughput of 64 KiB bulk transfers from the local USB stack through
// the road's drivers, the bridge, the server connection and testhub's loopback device and back,
// each against its bare TCP baseline on loopback (a 64-byte ping-pong, a stream of 64 KiB
// writes); beside them bulk transfers of 16 KiB to 1 MiB with one or several in flight, small
// interrupt transfers one after the other, isochronous IN transfers of 8 packets one after the
// other and small bulk transfers 16 in flight. The USB 2 road
// runs on a Windows 7 machine (twhcd and twhub), the USB 3 road on a Windows 10 machine
// (twusb3hc); the USB 3 road runs once more with the server on TLS (a throwaway PKI, the
// client trusting its CA), for what the encrypted connection adds to each transfer.
//
// Each road runs on a machine folder of its own (a temporary one; one road after the other),
// with the programs and drivers built beside this benchmark (../bin): kernelhost with the
// road's drivers, testhub with a loopback and an interrupt device, and the client in the
// service role using both. Every socket is on loopback; `make bench` runs it inside a network namespace of its own.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/KernelHostLauncher.h"
#include "platform/win32/KernelHostProtocol.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kControlBytes = 64;
constexpr size_t kBulkBytes = 64 * 1024;

// Transfers kept in flight by the bulk runs (devctl urb loop --queue N).
constexpr int kQueueDepths[] = {1, 4, 16};

// The bare baselines of this run, filled by their benchmarks, which run first.
struct Figures {
    double bareRoundTripUs = 0;  // median of the batches' means
    double bareSwitchesPerRoundTrip = 0;
    double bareSleepsPerRoundTrip = 0;
    double bareStreamMiBs = 0;
} figures;

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Context switches of every thread of process `pid` so far: all, and the voluntary ones (the
// thread slept; the others are preemptions and the yields of spinning threads).
struct Switches {
    uint64_t all = 0;
    uint64_t sleeps = 0;
    Switches operator-(const Switches& before) const { return {all - before.all, sleeps - before.sleeps}; }
    Switches& operator+=(const Switches& more)
    {
        all += more.all;
        sleeps += more.sleeps;
        return *this;
    }
};

Switches contextSwitches(pid_t pid)
{
    Switches total;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (!folder) return {};
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            const bool voluntary = line.rfind("voluntary_ctxt_switches:", 0) == 0;
            if (voluntary || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                const uint64_t n = std::stoull(line.substr(line.find(':') + 1));
                total.all += n;
                if (voluntary) total.sleeps += n;
            }
        }
    }
    ::closedir(folder);
    return total;
}

// Processor time (user and system) of process `pid` so far, in seconds.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process running program `path`, or -1.
pid_t processOf(const std::string& path)
{
    pid_t found = -1;
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    while (dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        char target[4096];
        const std::string link = std::string("/proc/") + entry->d_name + "/exe";
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = std::atoi(entry->d_name);
    }
    ::closedir(proc);
    return found;
}

std::string buildBin()
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/')) + "/../bin/";
}

// A program of the build started in the background, its standard output in a file.
struct Child {
    pid_t pid = -1;
    std::string outPath;
    Child(const std::string& program, std::vector<std::string> args, const std::string& out)
        : outPath(out)
    {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }
    void stop()
    {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
    }
    std::string out() const
    {
        std::ifstream in(outPath);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// Runs a command line to its end; its standard output, and whether it exited with 0.
bool run(const std::string& commandLine, std::string* output = nullptr)
{
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (!pipe) return false;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

template <class F>
bool waitFor(F condition, std::chrono::seconds limit)
{
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One road set up once: its machine, drivers, server, client, the device in use; and its
// figures, filled by its benchmarks.
struct Road {
    Road(const char* roadName, const char* suffix, const char* version, bool overTls = false)
        : name(roadName), tag(suffix), windowsVersion(version), tls(overTls)
    {
    }
    const char* name;
    const char* tag;             // of its benchmarks' names
    const char* windowsVersion;  // its machine's windows.version
    bool tls;                    // the server connection is encrypted
    double roundTripUs = 0;      // median of the batches' means
    double switchesPerRoundTrip = 0;
    double sleepsPerRoundTrip = 0;
    double bulkMiBs[std::size(kQueueDepths)] = {};
    double idleCpuPercent = -1;  // of one processor, the road's processes together, while idle

    std::string bin = buildBin();
    std::string machine;
    std::unique_ptr<Child> hub, client;
    std::string childPath = "USB\\VID_1234&PID_5678\\TH0001";                    // the loopback device
    std::string interruptChildPath = "USB\\VID_1234&PID_5679\\TH0002";           // the interrupt device
    std::string isoChildPath = "USB\\VID_1234&PID_567A\\TH0003";                 // the isochronous device
    std::string error;

    bool setUp()
    {
        char pattern[] = "/tmp/qocl-bench-road.XXXXXX";
        if (!::mkdtemp(pattern)) return fail("no temporary folder");
        machine = pattern;
        // The client's settings and state stay inside the temporary machine.
        ::setenv("QOCL_SYSROOT", (machine + "/machine").c_str(), 1);
        ::setenv("HOME", (machine + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (machine + "/home/.config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (machine + "/home/.local/state").c_str(), 1);
        ::setenv("QOCL_KERNELHOST", (bin + "kernelhost").c_str(), 1);
        for (const char* folder : {"/machine", "/home", "/home/.config", "/home/.local", "/home/.local/state"})
            ::mkdir((machine + folder).c_str(), 0755);
        std::ofstream(machine + "/machine/machine.conf") << "windows.version=" << windowsVersion << "\n";

        std::vector<std::string> hubArguments{"--listen", "127.0.0.1:0", "--deadline", "3600000", "--hostname",
                                              "benchhub", "--log", "/dev/null", "--device", "addr=7,kind=loopback",
                                              "--device", "addr=8,kind=interrupt,pid=0x5679,serial=TH0002",
                                              "--device", "addr=9,kind=iso,pid=0x567a,serial=TH0003"};
        const std::string pki = machine + "/pki";
        if (tls) {
            if (!run("sh " + quoted(std::string(QO_SOURCE_DIR) + "/tests/connection/make-test-pki.sh") + " " +
                     quoted(pki)))
                return fail("no test PKI for the TLS server");
            hubArguments.insert(hubArguments.end(), {"--tls-cert", pki + "/server.pem"});
        }
        // The first use installs the drivers on this fresh machine.
        hub = std::make_unique<Child>(bin + "testhub", hubArguments, machine + "/testhub.out");
        std::smatch port;
        std::string out;
        if (!waitFor([&] { return std::regex_search(out = hub->out(), port, std::regex("PORT ([0-9]+)")); },
                     std::chrono::seconds(10)))
            return fail("testhub did not start");
        std::ofstream settings(machine + "/qocl.ini");
        if (tls) settings << "[General]\nSSLPort=" << port[1] << "\nSSLCAFile=" << pki << "/ca.crt\n";
        settings << "[Settings]\nManualHubs=127.0.0.1:" << port[1] << "\n";
        settings.close();
        client = std::make_unique<Child>(
            bin + "qocl32",
            std::vector<std::string>{"-n", "-e", "-l", machine + "/client.log", "-c", machine + "/qocl.ini"},
            machine + "/client.out");
        const std::string qocl = quoted(bin + "qocl32");
        std::string list;
        if (!waitFor([&] { return run(qocl + " -t LIST", &list) && list.find("(benchhub.7)") != std::string::npos; },
                     std::chrono::seconds(20)))
            return fail("the client did not list the server's device");
        for (const auto& [device, path] :
             {std::pair{"7", childPath}, std::pair{"8", interruptChildPath}, std::pair{"9", isoChildPath}}) {
            std::string reply;
            run(qocl + " -t USE,benchhub." + device, &reply);
            std::string shown;
            if (!waitFor(
                    [&] {
                        // Until the node is there, devctl says so on its standard error.
                        return run(quoted(bin + "devctl") + " show " + quoted(path) + " 2>/dev/null", &shown) &&
                               shown.find("\nEnumeration: enumerated\n") != std::string::npos;
                    },
                    std::chrono::seconds(60)))
                return fail("used device " + std::string(device) + " was not enumerated (USE replied " + reply + ")");
        }
        return true;
    }
    // Context switches of the road's three processes so far.
    Switches switches()
    {
        if (kernelHost <= 0) kernelHost = processOf(bin + "kernelhost");
        Switches total = contextSwitches(hub->pid);
        total += contextSwitches(client->pid);
        if (kernelHost > 0) total += contextSwitches(kernelHost);
        return total;
    }
    pid_t kernelHost = -1;
    // Processor time of the road's three processes so far.
    double cpu()
    {
        if (kernelHost <= 0) kernelHost = processOf(bin + "kernelhost");
        return cpuSeconds(hub->pid) + cpuSeconds(client->pid) + (kernelHost > 0 ? cpuSeconds(kernelHost) : 0);
    }
    // Runs one devctl urb command; its output, or empty when it failed.
    std::string urb(const std::string& arguments, const std::string* on = nullptr)
    {
        std::string output;
        if (!run(quoted(bin + "devctl") + " urb " + quoted(on ? *on : childPath) + " " + arguments + " 2>&1", &output))
            return {};
        return output;
    }
    // Idle: the device in use, nothing moving; a spin that outlives its work shows here.
    void measureIdle()
    {
        if (!error.empty() || !client) return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double before = cpu();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        idleCpuPercent = (cpu() - before) / 5 * 100;
    }
    void tearDown()
    {
        if (client) {
            run(quoted(bin + "qocl32") + " -t EXIT >/dev/null");
            client.reset();
        }
        hub.reset();
        std::string ignored;
        uint32_t code = 0, err = 0;
        platform::runKernelHostCommand({"stop"}, false, &code, &ignored, &err);
        if (!machine.empty()) run("rm -rf " + quoted(machine));
        machine.clear();
        kernelHost = -1;
    }
    bool fail(const std::string& why)
    {
        error = why;
        return false;
    }
};

Road usb2Road{"USB 2 road (Windows 7: twhcd, twhub)", "usb2", "6.1.7601"};
Road usb3Road{"USB 3 road (Windows 10: twusb3hc)", "usb3", "10.0.19045"};
Road usb3TlsRoad{"USB 3 road with the server on TLS", "usb3tls", "10.0.19045", true};
Road* const kRoads[] = {&usb2Road, &usb3Road, &usb3TlsRoad};
Road* current = nullptr;  // the road set up now

// The road a benchmark runs on, set up on its first benchmark; the road before it is measured
// idle and taken down first: a road's client and tools find its machine through the
// environment, so only one is set up at a time.
Road* use(Road* road)
{
    if (current == road) return road;
    if (current) {
        current->measureIdle();
        current->tearDown();
    }
    current = road;
    std::fprintf(stderr, "setting up the %s\n", road->name);
    if (!road->setUp()) std::fprintf(stderr, "the road is not set up: %s\n", road->error.c_str());
    return road;
}

// The road a road benchmark runs on, set up; null (and the benchmark skipped) when it could not be.
Road* readyRoad(benchmark::State& state, Road* on)
{
    Road* road = use(on);
    if (road->error.empty()) return road;
    state.SkipWithError(road->error.c_str());
    return nullptr;
}

// A connected pair of loopback TCP sockets, Nagle off on both, as the client's connections are.
bool tcpPair(int* a, int* b)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return false;
    }
    *a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(*a, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(listener);
        ::close(*a);
        return false;
    }
    *b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    const int one = 1;
    ::setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return *b >= 0;
}

bool readAll(int fd, char* buffer, size_t size)
{
    for (size_t got = 0; got < size;) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const char* buffer, size_t size)
{
    for (size_t put = 0; put < size;) {
        const ssize_t n = ::write(fd, buffer + put, size - put);
        if (n <= 0) return false;
        put += static_cast<size_t>(n);
    }
    return true;
}

// One iteration is a batch of round trips; the figure is the median of the batches' means.
void BM_BareTcpRoundTrip64(benchmark::State& state)
{
    int near = -1, far = -1;
    if (!tcpPair(&near, &far)) {
        state.SkipWithError("no loopback TCP pair");
        return;
    }
    std::thread echo([far] {
        char buffer[kControlBytes];
        while (readAll(far, buffer, sizeof buffer) && writeAll(far, buffer, sizeof buffer)) {
        }
    });
    constexpr long kBatch = 2000;
    char buffer[kControlBytes] = {1};
    std::vector<double> means;
    Switches switches;
    for (auto _ : state) {
        const Switches switchesBefore = contextSwitches(::getpid());
        const auto start = Clock::now();
        for (long i = 0; i < kBatch; ++i) {
            if (!writeAll(near, buffer, sizeof buffer) || !readAll(near, buffer, sizeof buffer)) {
                state.SkipWithError("the ping-pong broke");
                break;
            }
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        switches += contextSwitches(::getpid()) - switchesBefore;
        state.SetIterationTime(us / 1e6);
        means.push_back(us / kBatch);
    }
    figures.bareRoundTripUs = median(means);
    const double roundTrips = static_cast<double>(kBatch * means.size());
    figures.bareSwitchesPerRoundTrip = static_cast<double>(switches.all) / roundTrips;
    figures.bareSleepsPerRoundTrip = static_cast<double>(switches.sleeps) / roundTrips;
    state.counters["us_per_round_trip"] = figures.bareRoundTripUs;
    state.counters["switches_per_round_trip"] = figures.bareSwitchesPerRoundTrip;
    state.counters["sleeps_per_round_trip"] = figures.bareSleepsPerRoundTrip;
    ::shutdown(near, SHUT_RDWR);
    echo.join();
    ::close(near);
    ::close(far);
}
BENCHMARK(BM_BareTcpRoundTrip64)->UseManualTime()->Iterations(9);

// One iteration is a batch of 64 KiB writes; the figure is the median of the batches' rates, as
// a single long run moves with the processors the two threads land on.
void BM_BareTcpStream64K(benchmark::State& state)
{
    int near = -1, far = -1;
    if (!tcpPair(&near, &far)) {
        state.SkipWithError("no loopback TCP pair");
        return;
    }
    std::thread sink([far] {
        std::vector<char> buffer(kBulkBytes);
        while (readAll(far, buffer.data(), buffer.size())) {
        }
    });
    constexpr long kBatch = 2048;
    std::vector<char> buffer(kBulkBytes, 'x');
    std::vector<double> rates;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (long i = 0; i < kBatch; ++i) {
            if (!writeAll(near, buffer.data(), buffer.size())) {
                state.SkipWithError("the stream broke");
                break;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        rates.push_back(static_cast<double>(kBatch * kBulkBytes) / (1 << 20) / seconds);
    }
    ::shutdown(near, SHUT_WR);
    sink.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kBulkBytes));
    figures.bareStreamMiBs = median(rates);
    state.counters["MiB_per_s"] = figures.bareStreamMiBs;
    ::close(near);
    ::close(far);
}
BENCHMARK(BM_BareTcpStream64K)->UseManualTime()->Iterations(9);

// Round trips of a 64-byte control IN (GET_DESCRIPTOR of the configuration, which this
// device answers with its 32 bytes) from the function driver in kernelhost to testhub and
// back, repeated and timed inside kernelhost; one iteration is one batch.
void BM_RoadControlRoundTrip64(benchmark::State& state, Road* on)
{
    Road* ready = readyRoad(state, on);
    if (!ready) return;
    Road& road = *ready;
    constexpr long kBatch = 300;
    std::vector<double> means;
    Switches switches;
    for (auto _ : state) {
        const Switches switchesBefore = road.switches();
        const std::string out = road.urb("control 0x80 6 0x200 0 64 --count " + std::to_string(kBatch));
        // devctl's own start and end are in it too: a handful beside the batch's. The
        // kernelhost thread that runs the batch (the class driver's) has ended when they are
        // read, and is not in them: they are the road's, from the driver's request to its
        // completion.
        switches += road.switches() - switchesBefore;
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("Count: ([0-9]+), elapsed ([0-9]+) us")) ||
            std::stol(m[1]) != kBatch) {
            state.SkipWithError(("the control transfers failed: " + out).c_str());
            return;
        }
        const double us = std::stod(m[2]);
        state.SetIterationTime(us / 1e6);
        means.push_back(us / kBatch);
    }
    road.roundTripUs = median(means);
    const double roundTrips = static_cast<double>(kBatch * means.size());
    road.switchesPerRoundTrip = static_cast<double>(switches.all) / roundTrips;
    road.sleepsPerRoundTrip = static_cast<double>(switches.sleeps) / roundTrips;
    state.counters["us_per_round_trip"] = road.roundTripUs;
    state.counters["switches_per_round_trip"] = road.switchesPerRoundTrip;
    state.counters["sleeps_per_round_trip"] = road.sleepsPerRoundTrip;
    if (figures.bareRoundTripUs > 0) state.counters["ratio_to_bare_tcp"] = road.roundTripUs / figures.bareRoundTripUs;
}

// Runs the benchmark's batches of `batch` bulk OUT and back IN transfers of `size` bytes,
// each timed inside kernelhost; adds up their time and the bytes of both directions. False
// (and the benchmark skipped) when a batch failed.
bool loopBatches(benchmark::State& state, Road& road, long size, long batch, const std::string& queueOption,
                 double& totalMs, double& bytes)
{
    for (auto _ : state) {
        const std::string out = road.urb("loop 0x01 0x81 --count " + std::to_string(batch) + " --min-size " +
                                         std::to_string(size) + " --max-size " + std::to_string(size) + queueOption);
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("Loop: count ([0-9]+), bytes ([0-9]+), failures 0, elapsed ([0-9]+) ms")) ||
            std::stol(m[1]) != batch) {
            state.SkipWithError(("the bulk transfers failed: " + out).c_str());
            return false;
        }
        const double ms = std::max(1.0, std::stod(m[3]));
        state.SetIterationTime(ms / 1e3);
        totalMs += ms;
        bytes += 2 * std::stod(m[2]);
    }
    return true;
}

// 64 KiB bulk OUT to the loopback device and the same 64 KiB back IN, repeated and timed
// inside kernelhost (which also checks every byte), with 1, 4 or 16 transfers in flight; the
// throughput counts the bytes of both directions, as each crosses the whole road once.
void BM_RoadBulk64K(benchmark::State& state, Road* on)
{
    Road* ready = readyRoad(state, on);
    if (!ready) return;
    Road& road = *ready;
    constexpr long kBatch = 200;
    // One in flight is devctl's default: this benchmark also measures builds without the option.
    const int depth = kQueueDepths[state.range(0)];
    const std::string queueOption = depth == 1 ? "" : " --queue " + std::to_string(depth);
    double totalMs = 0;
    double bytes = 0;
    if (!loopBatches(state, road, kBulkBytes, kBatch, queueOption, totalMs, bytes)) return;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    double& figure = road.bulkMiBs[state.range(0)];
    figure = bytes / (1 << 20) / (totalMs / 1e3);
    state.counters["MiB_per_s"] = figure;
    if (figures.bareStreamMiBs > 0) state.counters["ratio_to_bare_tcp"] = figure / figures.bareStreamMiBs;
}

// Bulk OUT and back IN of one size (KiB, argument 0) with a number in flight (argument 1), as
// BM_RoadBulk64K: the costs that grow with a transfer's size (copies, allocations, page faults)
// show at 1 MiB, those of each transfer at 16 KiB. Each batch moves about 16 MiB each way.
void BM_RoadBulkSized(benchmark::State& state, Road* on)
{
    Road* ready = readyRoad(state, on);
    if (!ready) return;
    Road& road = *ready;
    const long size = state.range(0) * 1024;
    const long depth = state.range(1);
    const long batch = std::max(16L, (16L << 20) / size);
    const std::string queueOption = depth == 1 ? "" : " --queue " + std::to_string(depth);
    double totalMs = 0;
    double bytes = 0;
    if (!loopBatches(state, road, size, batch, queueOption, totalMs, bytes)) return;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MiB_per_s"] = bytes / (1 << 20) / (totalMs / 1e3);
    state.counters["us_per_transfer"] = totalMs * 1e3 / (2.0 * batch * static_cast<double>(state.iterations()));
}

// 8-byte interrupt IN transfers from the interrupt device, one after the other (its reports
// are always there): the cost of each small transfer; the figure is the median of the batches'
// means, as for the control round trip.
void BM_RoadInterruptIn8(benchmark::State& state, Road* on)
{
    Road* ready = readyRoad(state, on);
    if (!ready) return;
    Road& road = *ready;
    constexpr long kBatch = 500;
    std::vector<double> means;
    for (auto _ : state) {
        const std::string out = road.urb("interrupt 0x81 8 --count " + std::to_string(kBatch), &road.interruptChildPath);
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("Count: ([0-9]+), elapsed ([0-9]+) us")) || std::stol(m[1]) != kBatch) {
            state.SkipWithError(("the interrupt transfers failed: " + out).c_str());
            return;
        }
        const double us = std::stod(m[2]);
        state.SetIterationTime(us / 1e6);
        means.push_back(us / kBatch);
    }
    state.counters["us_per_transfer"] = median(means);
}

// Isochronous IN transfers of 8 packets of 192 bytes (the device's packet size) one after the
// other, each answered with the bytes of one OUT of the same size sent first: the cost of each
// isochronous transfer, its packets' table both ways; the median of the batches' means.
void BM_RoadIsochronousIn8x192(benchmark::State& state, Road* on)
{
    Road* ready = readyRoad(state, on);
    if (!ready) return;
    Road& road = *ready;
    constexpr int kPackets = 8;
    constexpr size_t kBytes = kPackets * 192;
    const std::string packets = " --packets " + std::to_string(kPackets);
    if (road.urb("iso 0x02 " + std::string(2 * kBytes, 'a') + packets, &road.isoChildPath).empty()) {
        state.SkipWithError("the isochronous OUT failed");
        return;
    }
    constexpr long kBatch = 500;
    std::vector<double> means;
    for (auto _ : state) {
        const std::string out = road.urb("iso 0x81 " + std::to_string(kBytes) + packets + " --count " +
                                             std::to_string(kBatch),
                                         &road.isoChildPath);
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("Transferred: ([0-9]+)\nCount: ([0-9]+), elapsed ([0-9]+) us")) ||
            std::stoul(m[1]) != kBytes || std::stol(m[2]) != kBatch) {
            state.SkipWithError(("the isochronous transfers failed: " + out).c_str());
            return;
        }
        const double us = std::stod(m[3]);
        state.SetIterationTime(us / 1e6);
        means.push_back(us / kBatch);
    }
    state.counters["us_per_transfer"] = median(means);
}

// Small bulk transfers (1 to 64 bytes) 16 in flight: what each transfer costs when the road
// is kept busy, not its latency.
void BM_RoadSmallBulkQueued(benchmark::State& state, Road* on)
{
    Road* ready = readyRoad(state, on);
    if (!ready) return;
    Road& road = *ready;
    constexpr long kBatch = 2000;
    std::vector<double> means;
    for (auto _ : state) {
        const std::string out = road.urb("loop 0x01 0x81 --count " + std::to_string(kBatch) +
                                         " --min-size 1 --max-size 64 --queue 16");
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("Loop: count ([0-9]+), bytes ([0-9]+), failures 0, elapsed ([0-9]+) ms")) ||
            std::stol(m[1]) != kBatch) {
            state.SkipWithError(("the small transfers failed: " + out).c_str());
            return;
        }
        const double ms = std::max(1.0, std::stod(m[3]));
        state.SetIterationTime(ms / 1e3);
        means.push_back(ms * 1e3 / (2.0 * kBatch));
    }
    state.counters["us_per_transfer"] = median(means);
}

// The road benchmarks, once per road, after the bare ones; the bulk one's argument is the index
// into kQueueDepths.
void registerRoadBenchmarks()
{
    for (Road* road : kRoads) {
        const std::string on = std::string("/") + road->tag;
        benchmark::RegisterBenchmark(("BM_RoadControlRoundTrip64" + on).c_str(), BM_RoadControlRoundTrip64, road)
            ->UseManualTime()
            ->Iterations(9);
        benchmark::RegisterBenchmark(("BM_RoadBulk64K" + on).c_str(), BM_RoadBulk64K, road)
            ->UseManualTime()
            ->Iterations(5)
            ->DenseRange(0, std::size(kQueueDepths) - 1);
        benchmark::RegisterBenchmark(("BM_RoadBulkSized" + on).c_str(), BM_RoadBulkSized, road)
            ->UseManualTime()
            ->Iterations(3)
            ->ArgNames({"KiB", "in_flight"})
            ->Args({16, 1})
            ->Args({16, 16})
            ->Args({256, 1})
            ->Args({256, 8})
            ->Args({1024, 1})
            ->Args({1024, 8});
        benchmark::RegisterBenchmark(("BM_RoadInterruptIn8" + on).c_str(), BM_RoadInterruptIn8, road)
            ->UseManualTime()
            ->Iterations(5);
        benchmark::RegisterBenchmark(("BM_RoadIsochronousIn8x192" + on).c_str(), BM_RoadIsochronousIn8x192, road)
            ->UseManualTime()
            ->Iterations(5);
        benchmark::RegisterBenchmark(("BM_RoadSmallBulkQueued" + on).c_str(), BM_RoadSmallBulkQueued, road)
            ->UseManualTime()
            ->Iterations(5);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string loadBefore = loadAverage();
    benchmark::Initialize(&argc, argv);
    registerRoadBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (current) {
        current->measureIdle();
        current->tearDown();
    }

    const std::string loadAfter = loadAverage();
    auto ratio = [](double road, double bare) { return bare > 0 ? road / bare : 0.0; };
    std::printf("\nload average at the start %s, at the end %s\n", loadBefore.c_str(), loadAfter.c_str());
    for (const Road* road : kRoads) {
        if (!road->error.empty()) std::printf("%s: not set up (%s)\n", road->name, road->error.c_str());
    }
    std::printf("%-42s %12s %12s %12s %7s %7s %s\n", "figure", "USB 2 road", "USB 3 road", "bare TCP", "ratio 2",
                "ratio 3", "target");
    std::printf("%-42s %9.1f us %9.1f us %9.1f us %7.2f %7.2f %s\n", "64-byte control round trip (median)",
                usb2Road.roundTripUs, usb3Road.roundTripUs, figures.bareRoundTripUs,
                ratio(usb2Road.roundTripUs, figures.bareRoundTripUs), ratio(usb3Road.roundTripUs, figures.bareRoundTripUs),
                "<= 3.3");
    std::printf("%-42s %12.1f %12.1f %12.1f %7.2f %7.2f\n", "context switches per control round trip",
                usb2Road.switchesPerRoundTrip, usb3Road.switchesPerRoundTrip, figures.bareSwitchesPerRoundTrip,
                ratio(usb2Road.switchesPerRoundTrip, figures.bareSwitchesPerRoundTrip),
                ratio(usb3Road.switchesPerRoundTrip, figures.bareSwitchesPerRoundTrip));
    std::printf("%-42s %12.1f %12.1f %12.1f %7.2f %7.2f\n", "  of them sleeps (voluntary)", usb2Road.sleepsPerRoundTrip,
                usb3Road.sleepsPerRoundTrip, figures.bareSleepsPerRoundTrip,
                ratio(usb2Road.sleepsPerRoundTrip, figures.bareSleepsPerRoundTrip),
                ratio(usb3Road.sleepsPerRoundTrip, figures.bareSleepsPerRoundTrip));
    std::printf("%-42s %10.2f %% %10.2f %%\n", "idle processor use of the road (5 s)", usb2Road.idleCpuPercent,
                usb3Road.idleCpuPercent);
    for (size_t i = 0; i < std::size(kQueueDepths); ++i) {
        const std::string name = "64 KiB bulk, " + std::to_string(kQueueDepths[i]) + " in flight";
        std::printf("%-42s %6.0f MiB/s %6.0f MiB/s %6.0f MiB/s %7.3f %7.3f %s\n", name.c_str(), usb2Road.bulkMiBs[i],
                    usb3Road.bulkMiBs[i], figures.bareStreamMiBs, ratio(usb2Road.bulkMiBs[i], figures.bareStreamMiBs),
                    ratio(usb3Road.bulkMiBs[i], figures.bareStreamMiBs),
                    kQueueDepths[i] == 16 ? ">= 0.18" : kQueueDepths[i] == 1 ? ">= 1.2x the last commit's" : "");
    }
    const Road& tls = usb3TlsRoad;
    std::printf("\n%s: control round trip %.1f us (%.2fx the USB 3 road's), %.1f switches of them %.1f sleeps;\n"
                "  64 KiB bulk 1 / 4 / 16 in flight %.0f / %.0f / %.0f MiB/s; idle processor use %.2f %%\n",
                tls.name, tls.roundTripUs, ratio(tls.roundTripUs, usb3Road.roundTripUs), tls.switchesPerRoundTrip,
                tls.sleepsPerRoundTrip, tls.bulkMiBs[0], tls.bulkMiBs[1], tls.bulkMiBs[2], tls.idleCpuPercent);
    return 0;
}
