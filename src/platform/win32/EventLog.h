#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The system event log. Each entry goes to syslog and, as one line, to
// "<machine>/EventLog/Application.log", which tests read:
//   <YYYY-MM-DD HH:MM:SS>\t<source>\t<type>\t<category>\t<event id>\t<string>[\t<string>...]
// where <type> is ERROR, WARNING or INFORMATION and tabs, line ends and backslashes inside
// the strings are written as \t, \n, \r and \\.
namespace platform {

enum class EventType { Error, Warning, Information };

// A registered event source; reports entries under its name until it is destroyed.
// Safe to use from several threads.
class EventSource {
public:
    explicit EventSource(const std::string& sourceName);
    ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // Writes one entry. True when the machine's log file took it.
    bool report(EventType type, uint16_t category, uint32_t eventId, const std::vector<std::string>& strings);

    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// The path of the machine's event-log file.
std::string eventLogPath();

}  // namespace platform
