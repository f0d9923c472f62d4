/*
 * Stamps each line with the time since construction, writes it to the file if there is one, and
 * keeps the text in a bounded queue under the same lock that lines takes to copy it.
 */
#include "JsonLog.h"

namespace testhub {

namespace {
constexpr size_t kKeptLines = 20000;
}

JsonLog::JsonLog(FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

int64_t JsonLog::elapsedMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

void JsonLog::write(const JsonLine& line)
{
    std::string text = "{\"t_ms\":" + std::to_string(elapsedMs());
    if (!line.fields().empty())
        text += "," + line.fields();
    text += "}";
    // One lock spans file and queue, so both hold the lines in the same order.
    std::lock_guard<std::mutex> guard(lock_);
    if (out_) {
        std::fputs(text.c_str(), out_);
        std::fputc('\n', out_);
        std::fflush(out_);
    }
    // The move empties text, so the file has to be written first.
    lines_.push_back(std::move(text));
    if (lines_.size() > kKeptLines)
        lines_.pop_front();
}

std::vector<std::string> JsonLog::lines() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace testhub
