#pragma once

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

}  // namespace qotest
