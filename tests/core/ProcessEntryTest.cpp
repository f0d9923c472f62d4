/*
 * Tests helpers for the start and running of the process: the search for the service switch among
 * the arguments, the reset of the process state, and the handler that turns a failed wxWidgets
 * assertion into a log record. The log target and the assert handler are global, so the test that
 * replaces them puts the former ones back before it checks the result.
 */
#include "core/ProcessEntry.h"

#include <gtest/gtest.h>
#include <wx/debug.h>
#include <wx/log.h>

#include <string>
#include <vector>

namespace {

TEST(ProcessEntry, ChoosesTheServicePathOnlyForAnExactDashN)
{
    struct Case {
        std::vector<std::string> args;
        bool service;
    };
    const Case cases[] = {
        {{"qocl32"}, false},
        {{"qocl32", "-n"}, true},
        {{"qocl32", "-g", "-n"}, true},       // found at any position
        {{"qocl32", "-n", "-g"}, true},
        {{"qocl32", "-t", "-n"}, true},       // an option's value counts too
        {{"qocl32", "-N"}, false},
        {{"qocl32", "--n"}, false},
        {{"qocl32", "-gn"}, false},
        {{"qocl32", "-n "}, false},
        {{"-n"}, false},                      // the program name is not an argument
    };
    for (const Case& c : cases) {
        // argv needs pointers to writable characters while the table is const, so the strings are
        // copied. The pointers stay valid because the copy is not changed afterwards.
        std::vector<std::string> copy = c.args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        // argv ends with a null pointer by convention, which is not part of the count passed
        // below.
        argv.push_back(nullptr);
        EXPECT_EQ(core::hasServiceSwitch(static_cast<int>(copy.size()), argv.data()), c.service)
            << ::testing::PrintToString(c.args);
    }
}

TEST(ProcessEntry, WritesThePipeName)
{
    core::resetProcessState(0, nullptr);
    EXPECT_STREQ(core::processState().pipeName, "\\\\.\\pipe\\qoclient");
    EXPECT_EQ(core::processState().exitCode, 0);
    EXPECT_FALSE(core::processState().frontEnd);
}

// Collects the records that reach the active log target.
class RecordingLog : public wxLog {
public:
    std::vector<std::pair<wxLogLevel, wxString>> records;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        records.emplace_back(level, msg);
    }
};

TEST(ProcessEntry, AFailedAssertionLeavesOneLogLineAndTheProgramGoesOn)
{
    auto* log = new RecordingLog;
    wxLog* previous = wxLog::SetActiveTarget(log);
    auto previousHandler = wxSetAssertHandler(core::assertHandler);

    bool continued = false;
    wxFAIL_MSG("100% broken");  // the '%' must not be read as a format
    continued = true;

    wxSetAssertHandler(previousHandler);
    // Restored before the checks, because the ASSERT below can leave the function early.
    wxLog::SetActiveTarget(previous);

    EXPECT_TRUE(continued);
    ASSERT_EQ(log->records.size(), 1u);
    EXPECT_EQ(log->records[0].first, wxLOG_Message);
    const std::string line = log->records[0].second.ToStdString();
    // A search backwards from position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(line.rfind("assert:", 0), 0u) << line;
    EXPECT_NE(line.find("ProcessEntryTest.cpp,"), std::string::npos) << line;
    EXPECT_NE(line.find(",100% broken"), std::string::npos) << line;
    // SetActiveTarget leaves ownership with the caller, and the log is no longer the active target
    // here.
    delete log;
}

TEST(ProcessEntry, AssertTextJoinsItsPartsWithCommas)
{
    EXPECT_EQ(core::assertText("a.cpp", 12, "f", "x > 0", "msg"), "assert:a.cpp,12,f,x > 0,msg");
}

}  // namespace
