#include "support/TestMachine.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qotest {
namespace {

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

}  // namespace qotest
