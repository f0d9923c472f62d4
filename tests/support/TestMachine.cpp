/*
 * Gives tests their folders, simple file access and a child process with a capped file size. The
 * folders come from environment variables, looked up on each call, with a fixed fallback for a
 * program started by hand. The scratch folder is the root under which newScratchDir makes numbered
 * folders.
 */
#include "support/TestMachine.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qotest {
namespace {

// A variable set to nothing counts as unset, so no path is built on an empty folder name.
std::string envOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

}  // namespace

std::string machineDir() { return envOr("QOCL_SYSROOT", "/tmp/qocl-test-machine"); }
std::string homeDir() { return envOr("HOME", "/tmp"); }
std::string scratchDir() { return envOr("QO_TEST_DIR", "/tmp"); }

std::string newScratchDir(const std::string& stem)
{
    static std::atomic<int> counter{0};
    std::string dir = scratchDir() + "/" + stem + "-" + std::to_string(counter++);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string binPath(const std::string& program)
{
    return envOr("QO_BIN_DIR", ".") + "/" + program;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

int inChildWithFileSizeLimit(size_t bytes, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the child
        const rlimit limit{bytes, bytes};
        // The limit is set after the fork, so the parent keeps its own. Code 125 reports that it
        // could not be set and body never ran.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    // A signal may interrupt the wait before the child ends; only other errors give up.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qotest
