#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qotest {

// The folders that tests/isolate.sh prepared for this test program: its own machine folder
// (QOCL_SYSROOT), HOME and a scratch folder. Each path exists when the test starts.
std::string machineDir();
std::string homeDir();
std::string scratchDir();

// A new, empty folder under the scratch folder, unique within this process.
std::string newScratchDir(const std::string& stem);

// Path of a program built by this project (bin/ of the build tree).
std::string binPath(const std::string& program);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

// Runs `body` in a child process that may write no file past `bytes` (a write there fails as on
// a full disk), and gives its exit code: what `body` returned, or -1 when the child did not end
// normally. The child shares the parent's memory as it was at the call, and runs no exit
// handler or destructor of the parent's objects.
int inChildWithFileSizeLimit(size_t bytes, const std::function<int()>& body);

}  // namespace qotest
