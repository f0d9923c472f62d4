/*
 * Feeds records straight into three log targets, mostly through a subclass that opens their record
 * method, and compares what each one leaves behind: lines in a file, calls to callbacks, or
 * entries in the machine's event-log file. File tests read the log back, split it at CR LF and,
 * where they check the stamp, want it between two clock readings taken around the logging. Message
 * boxes go into a vector instead of onto the screen, so a test can count them. Event-log tests
 * note the size of the shared file first and parse only what was appended. Where a target becomes
 * the framework's active one, the previous target is put back before the new one is destroyed.
 */
#include "core/FileCustomLog.h"
#include "core/MemoryCustomLog.h"
#include "core/WindowsEventLog.h"
#include "platform/win32/EventLog.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <wx/datetime.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

// Gives a test the framework's entry point of a target.
template <class Target>
struct Probe : Target {
    using Target::Target;
    using Target::DoLogRecord;
};

// Only the line varies. The framework's constructor also fills in the time stamp and the thread
// id, which the memory target's test compares later.
wxLogRecordInfo recordInfo(int line) { return wxLogRecordInfo("source.cpp", line, "someFunction", "component"); }

// Local time in the layout of the log's stamps. The fields have fixed width and run from year to
// second, so comparing two such strings as text orders them by time.
std::string now() { return wxDateTime::Now().Format("%Y-%m-%d %H:%M:%S").utf8_string(); }

// Splits at the CR LF pair only, so a lone CR or LF stays inside its line. "a\r\nb\r\n" gives "a"
// and "b" and leaves the position at 6, the size of the text.
std::vector<std::string> splitCRLF(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    // Text after the last CR LF is not returned, so it has to fail here. This is an EXPECT because
    // a fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(at, text.size()) << "the file ends with a complete CR LF line";
    return lines;
}

// Checks "YYYY-MM-DD HH:MM:SS <tag><text>" with a time stamp within [before, after].
void expectLine(const std::string& line, const std::string& tagAndText, const std::string& before,
                const std::string& after)
{
    static const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    // 19 characters of stamp and the space after it. Without this check a short line would make
    // substr(19) throw. The assertion leaves only this helper, and the calling test goes on.
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_TRUE(std::regex_match(line.substr(0, 19), stamp)) << line;
    // Both bounds are inclusive because stamps count whole seconds: the record and both readings
    // often fall in the same one.
    EXPECT_GE(line.substr(0, 19), before);
    EXPECT_LE(line.substr(0, 19), after);
    EXPECT_EQ(line.substr(19), " " + tagAndText);
}

struct MessageBox {
    wxString text;
    long style;
};

class FileCustomLogTest : public ::testing::Test {
protected:
    // The callback holds a pointer to the fixture, so a target given it must not outlive the test.
    // The targets here are locals or deleted in the test body.
    FileCustomLog::MessageBoxPoster poster()
    {
        return [this](const wxString& text, long style) { boxes.push_back({text, style}); };
    }

    // Must stay declared before path, which is built from it: members are initialised in the order
    // of their declaration.
    std::string dir = qotest::newScratchDir("filelog");
    std::string path = dir + "/client.log";
    std::vector<MessageBox> boxes;
};

TEST_F(FileCustomLogTest, WritesOneTaggedLinePerRecord)
{
    struct Case {
        wxLogLevel level;
        const char* tag;
    };
    // Three levels have tags of their own. The others, even one above wxLOG_User, are written as
    // INFO. The tags are padded to seven characters, so the texts start in the same column.
    const Case cases[] = {{wxLOG_FatalError, "FATAL :"}, {wxLOG_Error, "ERROR :"}, {wxLOG_Warning, "WARN  :"},
                          {wxLOG_Message, "INFO  :"},    {wxLOG_Status, "INFO  :"}, {wxLOG_Info, "INFO  :"},
                          {wxLOG_Debug, "INFO  :"},      {wxLOG_Trace, "INFO  :"},  {wxLOG_Progress, "INFO  :"},
                          {wxLOG_User, "INFO  :"},       {wxLOG_User + 7, "INFO  :"}};
    // Read before the target is made, because its opening line is checked against the same bounds
    // as the records.
    const std::string before = now();
    {
        Probe<FileCustomLog> log(path, poster());
        for (const Case& c : cases) {
            log.DoLogRecord(c.level, wxString::Format(L"level %lu says: Gr\u00fc\u00dfe \u2713", c.level),
                            recordInfo(__LINE__));
        }
        // Committed record by record: the file holds every line before the target goes away.
        const std::vector<std::string> lines = splitCRLF(qotest::readFile(path));
        // Eleven cases and the "Log Started" line make 12. The target is still alive here, so
        // lines held back in a buffer would be missed.
        ASSERT_EQ(lines.size(), std::size(cases) + 1);
    }
    const std::string after = now();

    // Read again once the target is destroyed: the same count shows that closing adds no line.
    const std::vector<std::string> lines = splitCRLF(qotest::readFile(path));
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    expectLine(lines[0], "INFO  :Log Started", before, after);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].level);
        expectLine(lines[i + 1],
                   std::string(cases[i].tag) + "level " + std::to_string(cases[i].level) +
                       " says: Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93",
                   before, after);
    }
    EXPECT_TRUE(boxes.empty());
}

// A record stays one line whatever its text holds: texts from servers (a device's product
// name, say) cannot add lines that read as records of the client's own.
TEST_F(FileCustomLogTest, LineBreaksInARecordAreWrittenAsEscapes)
{
    const std::string before = now();
    {
        Probe<FileCustomLog> log(path, poster());
        log.DoLogRecord(wxLOG_Message, "You were just kicked off 'x\r\n2026-01-01 00:00:00 ERROR :forged'",
                        recordInfo(__LINE__));
        // A lone LF and a lone CR. The line count below cannot notice these, since the splitter
        // looks for the pair; the exact comparison of the text does.
        log.DoLogRecord(wxLOG_Error, "a\nb\rc", recordInfo(__LINE__));
    }
    const std::string after = now();
    const std::string text = qotest::readFile(path);
    const std::vector<std::string> lines = splitCRLF(text);
    // The opening line and two records. A CR LF written as it came would make the first record two
    // lines and the count 4.
    ASSERT_EQ(lines.size(), 3u) << text;
    expectLine(lines[1], "INFO  :You were just kicked off 'x\\r\\n2026-01-01 00:00:00 ERROR :forged'", before, after);
    expectLine(lines[2], "ERROR :a\\nb\\rc", before, after);
}

// Nor can a text reach the terminal that shows the log as a command: its control characters
// (but the tab) are written as escapes, and the rest as it is.
TEST_F(FileCustomLogTest, ControlCharactersInARecordAreWrittenAsEscapes)
{
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"one\x01" "del\x7f", "one\\x01del\\x7f"},
        {"\u009b" "2J \u009d" "0;t\u009c", "\\u009b2J \\u009d0;t\\u009c"},
        {"tab\tkept", "tab\tkept"},
        {"B\u00fcro \u00a0\u2713", "B\u00fcro \u00a0\u2713"},
    };
    const std::string before = now();
    {
        Probe<FileCustomLog> log(path, poster());
        // One target takes the whole table, so there is a single opening line and case i is found
        // at line i + 1.
        for (const Case& c : cases) log.DoLogRecord(wxLOG_Message, wxString::FromUTF8(c.text), recordInfo(__LINE__));
    }
    const std::string after = now();
    const std::string text = qotest::readFile(path);
    const std::vector<std::string> lines = splitCRLF(text);
    ASSERT_EQ(lines.size(), std::size(cases) + 1) << text;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        expectLine(lines[i + 1], std::string("INFO  :") + cases[i].written, before, after);
}

TEST_F(FileCustomLogTest, TakesTheFrameworksRecordsAsActiveTarget)
{
    auto* log = new FileCustomLog(path, poster());
    // The framework hands back the old target without deleting it, so both pointers remain this
    // test's to manage.
    wxLog* previous = wxLog::SetActiveTarget(log);
    const std::string before = now();
    wxLogWarning("disk %d is %s", 3, "full");
    wxLogError("cannot %s", "read");
    wxLogMessage("plain text with %% sign");
    const std::string after = now();
    // Has to come before the delete, or the framework would go on logging through a dangling
    // pointer.
    wxLog::SetActiveTarget(previous);
    delete log;

    const std::vector<std::string> lines = splitCRLF(qotest::readFile(path));
    ASSERT_EQ(lines.size(), 4u);
    expectLine(lines[1], "WARN  :disk 3 is full", before, after);
    expectLine(lines[2], "ERROR :cannot read", before, after);
    expectLine(lines[3], "INFO  :plain text with % sign", before, after);
}

TEST_F(FileCustomLogTest, AppendsToAnExistingFile)
{
    qotest::writeFile(path, "earlier content\r\n");
    for (int run = 0; run < 2; ++run) {
        Probe<FileCustomLog> log(path, poster());
        log.DoLogRecord(wxLOG_Message, wxString::Format("run %d", run), recordInfo(__LINE__));
    }
    const std::vector<std::string> lines = splitCRLF(qotest::readFile(path));
    // One line from before, then two for each of the two runs: the opening line and the record.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "earlier content");
    EXPECT_EQ(lines[1].substr(19), " INFO  :Log Started");
    EXPECT_EQ(lines[2].substr(19), " INFO  :run 0");
    EXPECT_EQ(lines[3].substr(19), " INFO  :Log Started");
    EXPECT_EQ(lines[4].substr(19), " INFO  :run 1");
}

TEST_F(FileCustomLogTest, ClearLeavesOnlyANewLogStartedLine)
{
    Probe<FileCustomLog> log(path, poster());
    log.DoLogRecord(wxLOG_Error, "before the clear", recordInfo(__LINE__));
    log.clearLog();
    // Read while the target is still open, so the clear has to show in the file at once and not
    // only on closing.
    std::vector<std::string> lines = splitCRLF(qotest::readFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(19), " INFO  :Log Started");

    // The target must remain usable after a clear: the new record lands behind the fresh opening
    // line.
    log.DoLogRecord(wxLOG_Error, "after the clear", recordInfo(__LINE__));
    lines = splitCRLF(qotest::readFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(19), " ERROR :after the clear");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(FileCustomLogTest, UnopenableFileTellsTheUserAndLogsToStandardError)
{
    // The folder is not created, so opening a file inside it has to fail.
    const std::string missing = dir + "/no such folder";
    const std::string badPath = missing + "/client.log";

    Probe<FileCustomLog> log(badPath, poster());
    EXPECT_FALSE(log.isOpen());
    // The constructor has already reported the failure, before any record was logged.
    ASSERT_EQ(boxes.size(), 1u);
    // The English text: the language is not yet set when the target is made.
    EXPECT_EQ(boxes[0].text, "The log file " + badPath + " cannot be opened (2)");
    EXPECT_EQ(boxes[0].style, 516);  // OK button, error icon

    const std::string before = now();
    ::testing::internal::CaptureStderr();
    // Two records and still one box, as the later count shows: the user is told about a failed
    // open, not about each record that misses the file.
    log.DoLogRecord(wxLOG_Warning, "to standard error", recordInfo(__LINE__));
    log.DoLogRecord(wxLOG_Message, "and again", recordInfo(__LINE__));
    const std::string captured = ::testing::internal::GetCapturedStderr();
    const std::string after = now();
    const std::size_t firstEnd = captured.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << captured;
    expectLine(captured.substr(0, firstEnd), "WARN  :to standard error", before, after);
    // Takes what lies between the first line feed and the last. For "ab\ncd\n" the size is 6 and
    // firstEnd is 2, which leaves 6 - 2 - 2 = 2 characters, "cd". A third line would stay in the
    // piece and fail the comparison.
    expectLine(captured.substr(firstEnd + 1, captured.size() - firstEnd - 2), "INFO  :and again", before, after);
    EXPECT_EQ(captured.back(), '\n');
    EXPECT_EQ(captured.find('\r'), std::string::npos);
    // The target must not create the folder by itself.
    EXPECT_FALSE(std::filesystem::exists(missing));

    // A clear retries the open: it fails again while the folder is missing...
    ::testing::internal::CaptureStderr();
    // The output is captured and dropped, so that anything printed during the failed attempt stays
    // out of the test's own output.
    log.clearLog();
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log.isOpen());
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, boxes[0].text);

    // ...and succeeds once the folder is there.
    std::filesystem::create_directories(missing);
    log.clearLog();
    EXPECT_TRUE(log.isOpen());
    // Still two: an open that succeeds posts no box.
    EXPECT_EQ(boxes.size(), 2u);
    log.DoLogRecord(wxLOG_Message, "to the file", recordInfo(__LINE__));
    const std::vector<std::string> lines = splitCRLF(qotest::readFile(badPath));
    // The records that went to standard error are not written again; the file starts with the
    // successful open.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(19), " INFO  :Log Started");
    EXPECT_EQ(lines[1].substr(19), " INFO  :to the file");
}

// One call of the record callback. Copying the info copies its pointers to the file, function and
// component names, not the text; here they point to string literals.
struct LogItem {
    wxLogLevel level;
    wxString msg;
    wxLogRecordInfo info;
};

class MemoryCustomLogTest : public ::testing::Test {
protected:
    std::vector<LogItem> items;
    int cleared = 0;
    // Declared last, so it is destroyed first, while the vector and the counter its callbacks
    // write to still exist.
    Probe<MemoryCustomLog> log{[this](wxLogLevel level, const wxString& msg,
                                      const wxLogRecordInfo& info) { items.push_back({level, msg, info}); },
                               [this] { ++cleared; }};
};

TEST_F(MemoryCustomLogTest, PostsEveryRecordUnchanged)
{
    // Shared by both records, so each must arrive with this very time stamp and thread id rather
    // than with fresh ones.
    const wxLogRecordInfo info = recordInfo(77);
    log.DoLogRecord(wxLOG_Warning, "first", info);
    // The line feed has to come through as it is; escaping belongs to the file target.
    log.DoLogRecord(wxLOG_Debug, L"second \u00e9\nline", info);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].level, wxLOG_Warning);
    EXPECT_EQ(items[0].msg, "first");
    EXPECT_EQ(items[1].level, wxLOG_Debug);
    EXPECT_EQ(items[1].msg, wxString::FromUTF8("second \xC3\xA9\nline"));
    for (const LogItem& item : items) {
        EXPECT_STREQ(item.info.filename, "source.cpp");
        EXPECT_EQ(item.info.line, 77);
        EXPECT_STREQ(item.info.func, "someFunction");
        EXPECT_STREQ(item.info.component, "component");
        EXPECT_EQ(item.info.timestampMS, info.timestampMS);
        EXPECT_EQ(item.info.threadId, info.threadId);
    }
    EXPECT_EQ(cleared, 0);
}

TEST_F(MemoryCustomLogTest, TakesTheFrameworksRecordsAsActiveTarget)
{
    wxLog* previous = wxLog::SetActiveTarget(&log);
    // The call that logs must stay on the very next line, since its macro records its own line
    // number.
    const int line = __LINE__ + 1;
    wxLogError("failed with %d", 5);
    // The target is a member of the fixture, so the framework must let go of it before the fixture
    // is destroyed.
    wxLog::SetActiveTarget(previous);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].level, wxLOG_Error);
    EXPECT_EQ(items[0].msg, "failed with 5");
    EXPECT_EQ(items[0].info.line, line);
    EXPECT_EQ(items[0].info.threadId, wxThread::GetCurrentId());
}

TEST_F(MemoryCustomLogTest, ClearPostsOneNoticeAndNothingElse)
{
    log.clearLog();
    EXPECT_EQ(cleared, 1);
    EXPECT_TRUE(items.empty());
}

// One parsed line of the machine's event-log file.
struct Entry {
    std::string source, type, category, eventId;
    std::vector<std::string> strings;
};

// Turns \t, \n and \r back into the characters they stand for; after a backslash, any other
// character stands for itself. Pairs are read from the left, so two backslashes and a "t" give one
// backslash and a "t", not a tab. A backslash at the very end is kept.
std::string unescape(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

class WindowsEventLogTest : public ::testing::Test {
protected:
    // The file outlives a single test and may already hold entries, so its present size marks
    // where this test's own begin.
    void SetUp() override { start_ = qotest::readFile(platform::eventLogPath()).size(); }

    // The entries written since the test began.
    std::vector<Entry> newEntries()
    {
        const std::string text = qotest::readFile(platform::eventLogPath()).substr(start_);
        std::vector<Entry> entries;
        std::size_t at = 0;
        for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::vector<std::string> fields;
            const std::string line = text.substr(at, end - at);
            // Cuts the line at its tabs. Unescaping comes after the cut, so a tab inside a message
            // does not split its field. With no tab left, the huge count makes substr take the
            // rest of the line, and the loop ends.
            for (std::size_t from = 0;;) {
                const std::size_t tab = line.find('\t', from);
                fields.push_back(unescape(line.substr(from, tab - from)));
                if (tab == std::string::npos) break;
                from = tab + 1;
            }
            EXPECT_GE(fields.size(), 6u) << line;
            // The expectation above only records the failure; without this skip the indexing below
            // would run past the end.
            if (fields.size() < 6) continue;
            // The first field is not kept. From the sixth on, all fields are the entry's strings.
            entries.push_back({fields[1], fields[2], fields[3], fields[4], {fields.begin() + 5, fields.end()}});
        }
        EXPECT_EQ(at, text.size());
        return entries;
    }

    Probe<WindowsEventLog> log;

private:
    std::size_t start_ = 0;
};

TEST_F(WindowsEventLogTest, WritesOneEntryPerRecordAsLogged)
{
    struct Case {
        wxLogLevel level;
        const char* type;
    };
    // Only error records are errors; fatal errors and warnings are information too.
    const Case cases[] = {{wxLOG_FatalError, "INFORMATION"}, {wxLOG_Error, "ERROR"},
                          {wxLOG_Warning, "INFORMATION"},    {wxLOG_Message, "INFORMATION"},
                          {wxLOG_Info, "INFORMATION"},       {wxLOG_Debug, "INFORMATION"},
                          {wxLOG_User + 1, "INFORMATION"}};
    // The tab in the text is deliberate: written raw, it would come back as two strings instead of
    // the single one expected below.
    for (const Case& c : cases)
        log.DoLogRecord(c.level, wxString::Format(L"record of level %lu\tand\u00e9", c.level), recordInfo(__LINE__));

    const std::vector<Entry> entries = newEntries();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(cases[i].level);
        EXPECT_EQ(entries[i].source, "Velantra USB Sharing");
        EXPECT_EQ(entries[i].type, cases[i].type);
        EXPECT_EQ(entries[i].category, "0");
        EXPECT_EQ(entries[i].eventId, "1");
        // The message alone: no time stamp, no level tag.
        EXPECT_EQ(entries[i].strings,
                  std::vector<std::string>{"record of level " + std::to_string(cases[i].level) + "\tand\xC3\xA9"});
    }
}

TEST_F(WindowsEventLogTest, CutsMessagesTo1023UnitsAndAtAZero)
{
    const wxString longMessage = wxString('x', 5000);
    log.DoLogRecord(wxLOG_Message, longMessage, recordInfo(__LINE__));
    const wxString exact = wxString('y', 1023);
    log.DoLogRecord(wxLOG_Message, exact, recordInfo(__LINE__));
    // A character beyond the 16-bit range takes two units and is never cut in half.
    const wxString wide = wxString('z', 1022) + wxUniChar(0x1F600) + "tail";
    log.DoLogRecord(wxLOG_Message, wide, recordInfo(__LINE__));
    // 1021 units and the two of the pair make exactly 1023, so the character is kept and only the
    // tail is cut. In the case before, 1022 + 2 would be 1024, so the whole character goes.
    const wxString wideFits = wxString('w', 1021) + wxUniChar(0x1F600) + "tail";
    log.DoLogRecord(wxLOG_Message, wideFits, recordInfo(__LINE__));
    // The entry's string ends at a zero character.
    wxString withZero = "before";
    // Appended as a character, because a zero inside a plain literal would end the string before
    // the target saw it.
    withZero += wxUniChar(0);
    withZero += "after";
    log.DoLogRecord(wxLOG_Message, withZero, recordInfo(__LINE__));

    const std::vector<Entry> entries = newEntries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].strings, std::vector<std::string>{std::string(1023, 'x')});
    EXPECT_EQ(entries[1].strings, std::vector<std::string>{std::string(1023, 'y')});
    EXPECT_EQ(entries[2].strings, std::vector<std::string>{std::string(1022, 'z')});
    EXPECT_EQ(entries[3].strings, std::vector<std::string>{std::string(1021, 'w') + "\xF0\x9F\x98\x80"});
    EXPECT_EQ(entries[4].strings, std::vector<std::string>{"before"});
}

TEST_F(WindowsEventLogTest, ClearDoesNothing)
{
    log.DoLogRecord(wxLOG_Message, "kept", recordInfo(__LINE__));
    // The whole file is compared, not only the new entries, so a clear that removed older ones or
    // added its own would show.
    const std::string before = qotest::readFile(platform::eventLogPath());
    log.clearLog();
    EXPECT_EQ(qotest::readFile(platform::eventLogPath()), before);
    EXPECT_EQ(newEntries().size(), 1u);
}

}  // namespace
