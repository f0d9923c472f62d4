#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "JsonLine.h"

namespace testhub {

// The server's record of a run: one JSON object per line, each starting with "t_ms", the
// milliseconds since the log began. Lines go to a file (if given) as they happen and are
// kept in memory for in-process tests. Thread-safe.
class JsonLog {
public:
    explicit JsonLog(FILE* out = nullptr);

    void write(const JsonLine& line);
    // The kept lines, oldest first (at most the last 20000).
    std::vector<std::string> lines() const;
    int64_t elapsedMs() const;

private:
    FILE* out_;
    const std::chrono::steady_clock::time_point start_;
    mutable std::mutex lock_;
    std::deque<std::string> lines_;
};

}  // namespace testhub
