#include "platform/win32/EventLog.h"

#include "platform/win32/LockFile.h"
#include "platform/win32/MachineFolder.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

namespace platform {
namespace {

std::mutex logMutex;

// One record is one line of the file, and the file is read on terminals: a line break, a tab
// (the field separator) and every other control character of a text (a server's name or notice
// among them) is written as an escape, so that no text can add a record or a field, nor reach
// the terminal of whoever reads the log as a command (ESC, and U+009B or U+009D in UTF-8).
std::string escape(const std::string& s)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
                const auto code = static_cast<unsigned char>(s[++i]);
                out += "\\u00";
                out += kHex[code >> 4];
                out += kHex[code & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

const char* typeName(EventType type)
{
    switch (type) {
    case EventType::Error: return "ERROR";
    case EventType::Warning: return "WARNING";
    default: return "INFORMATION";
    }
}

int syslogPriority(EventType type)
{
    switch (type) {
    case EventType::Error: return LOG_ERR;
    case EventType::Warning: return LOG_WARNING;
    default: return LOG_INFO;
    }
}

}  // namespace

std::string eventLogPath() { return machinePath("EventLog/Application.log"); }

EventSource::EventSource(const std::string& sourceName) : name_(sourceName) {}

EventSource::~EventSource() = default;

bool EventSource::report(EventType type, uint16_t category, uint32_t eventId, const std::vector<std::string>& strings)
{
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    std::string line = std::string(stamp) + "\t" + escape(name_) + "\t" + typeName(type) + "\t" +
                       std::to_string(category) + "\t" + std::to_string(eventId);
    std::string joined;
    for (const auto& s : strings) {
        line += "\t" + escape(s);
        joined += (joined.empty() ? "" : " ") + s;
    }
    line += "\n";

    std::lock_guard<std::mutex> lock(logMutex);
    syslog(LOG_USER | syslogPriority(type), "%s: %s", name_.c_str(), joined.c_str());

    const std::string path = eventLogPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Other processes of the machine append to the same file. The log is for everyone to read,
    // so the writers' lock is a file of its own, closed to others: a reader holding a lock on
    // the log itself would stop every writer (the service among them) for as long as it liked.
    const int writers = openLockFile(path + ".lock");
    if (writers >= 0)
        while (flock(writers, LOCK_EX) != 0 && errno == EINTR) {
        }
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (writers >= 0) ::close(writers);
    ::close(fd);
    return ok;
}

}  // namespace platform
