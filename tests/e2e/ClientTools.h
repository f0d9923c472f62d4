#pragma once

// The client's one-shot command and devctl as the end-to-end tests call them.

#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

#include <chrono>
#include <string>
#include <vector>

namespace e2etools {

// One request with the one-shot command: its exit code and what it printed, without the line
// end.
inline qotest::ProcessResult oneShot(const std::string& command)
{
    using namespace std::chrono_literals;
    qotest::ProcessResult r = qotest::runProcess(qotest::binPath("qocl32"), {"-t", command}, qotest::withoutDisplay(30s));
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
}

inline qotest::ProcessResult devctl(const std::vector<std::string>& args,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(30))
{
    return qotest::runProcess(qotest::binPath("devctl"), args, qotest::withoutDisplay(deadline));
}

// The value of one "Name: value" line of `devctl show`, or "<none>".
inline std::string field(const std::string& shown, const std::string& name)
{
    const size_t at = shown.find("\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    const size_t start = at + name.size() + 3;
    return shown.substr(start, shown.find('\n', start) - start);
}

}  // namespace e2etools
