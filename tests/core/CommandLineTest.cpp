/*
 * Runs argument lists through LocalApplication's command-line handling and checks the parser's
 * code and the fields that result. The fixture's parse() stores the arguments as the process's
 * own, lets a new application declare its options on a parser, and copies the results into fields
 * only when parsing succeeds. The tests cover accepted options, rejected ones, help, and arguments
 * whose bytes are not plain ASCII. The last test compares the outcome with a wxCmdLineParser that
 * gets the same bytes directly, under several values of LC_ALL.
 */
#include "core/LocalApplication.h"
#include "core/ProcessEntry.h"

#include <gtest/gtest.h>
#include <wx/cmdline.h>
#include <wx/log.h>

#include <clocale>
#include <cstdlib>

#include <functional>
#include <string>
#include <vector>

namespace {

// Parses one command line the way the framework's start-up does and hands back the core
// with its fields filled; `parsed` tells whether the parse succeeded.
struct ParseResult {
    // Starts at a value the parser does not return, so a result that was never filled in cannot
    // pass for success.
    int parseCode = -2;  // the parser's: 0 parsed, -1 help, >0 error
    // Not owned: it points into the fixture's app_ and dangles after the next parse() call.
    LocalApplication* app = nullptr;
};

class CommandLine : public ::testing::Test {
protected:
    // Can be called repeatedly within one test, since each call replaces the arguments and the
    // application of the one before.
    ParseResult parse(std::vector<std::string> args)
    {
        // Position 0 of an argument list is the program's name, so without this the first option
        // would be taken for it.
        args.insert(args.begin(), "qocl32");
        // argv_ will point into these strings, so they must live in the fixture: args is gone when
        // parse() returns.
        storage_ = args;
        argv_.clear();
        for (auto& a : storage_) argv_.push_back(a.data());
        // A C argument list ends with a null pointer, which is not part of the count passed below.
        argv_.push_back(nullptr);
        core::resetProcessState(static_cast<int>(storage_.size()), argv_.data());

        // A new application for each parse keeps switches set by an earlier command line from
        // showing up here.
        app_ = std::make_unique<LocalApplication>(nullptr);
        wxCmdLineParser parser;
        app_->OnInitCmdLineImpl(parser);
        // Keeps the parser's complaints out of the test output until this function returns.
        wxLogNull quiet;
        ParseResult r;
        r.parseCode = parser.Parse(false);
        // After help or an error the fields are not filled from the parser, so only parseCode is
        // meaningful then.
        if (r.parseCode == 0) app_->OnCmdLineParsedImpl(parser);
        r.app = app_.get();
        return r;
    }

    // The process state was given pointers into argv_, so it is reset before the fixture's members
    // are destroyed.
    void TearDown() override { core::resetProcessState(0, nullptr); }

private:
    std::vector<std::string> storage_;
    std::vector<char*> argv_;
    std::unique_ptr<LocalApplication> app_;
};

struct FieldCase {
    std::vector<std::string> args;
    // Takes the whole application, so one case can check several fields, including those that must
    // stay unset.
    std::function<bool(const LocalApplication&)> holds;
    const char* what;
};

TEST_F(CommandLine, FillsTheFieldsAsParsed)
{
    // The -n cases belong together: alone it sets logTarget to "OSEventLog", but with -l the given
    // path must win.
    const FieldCase cases[] = {
        {{}, [](auto& a) { return a.autoFind && !a.serviceFlag && a.logTarget.empty() && a.languageCode.empty(); },
         "defaults: auto-find on, no service, no log target"},
        {{"-q", "es-ar"}, [](auto& a) { return a.languageCode == "ES-AR"; }, "language upper-cased"},
        {{"--language=fr-fr"}, [](auto& a) { return a.languageCode == "FR-FR"; }, "long form with ="},
        {{"-t", "list"}, [](auto& a) { return a.commandText == "list"; }, "command text kept as given"},
        {{"-t", "USE,hub.3,pass word"}, [](auto& a) { return a.commandText == "USE,hub.3,pass word"; },
         "command text with blanks and commas"},
        {{"-n"}, [](auto& a) { return a.serviceFlag && a.logTarget == "OSEventLog"; }, "-n alone logs to the event log"},
        {{"-n", "-l", "/var/log/q.log"}, [](auto& a) { return a.logTarget == "/var/log/q.log"; },
         "-n with -l keeps the path"},
        {{"-l", "q.log"}, [](auto& a) { return a.logTarget == "q.log" && !a.serviceFlag; }, "-l alone"},
        {{"-c", "a.ini"}, [](auto& a) { return a.configPath == "a.ini"; }, "short option and value"},
        {{"--config=b.ini"}, [](auto& a) { return a.configPath == "b.ini"; }, "long option with ="},
        {{"-e"}, [](auto& a) { return !a.autoFind; }, "-e clears auto-find"},
        {{"--autofind-off"}, [](auto& a) { return !a.autoFind; }, "--autofind-off clears auto-find"},
        {{"-r", "out.txt", "-t", "LIST"}, [](auto& a) { return a.redirectFile == "out.txt"; }, "redirect file"},
        {{"-a", "-p", "-g", "-m"},
         [](auto& a) { return a.adminFlag && a.preferIPv6 && a.startMinimized && a.messageTrace; }, "plain switches"},
        {{"-d"}, [](auto& a) { return a.installDriversFlag && !a.extractDriversFlag; }, "-d"},
        {{"-x"}, [](auto& a) { return a.extractDriversFlag; }, "-x"},
        {{"-y"}, [](auto& a) { return a.uninstallDriversFlag; }, "-y"},
        {{"-i"}, [](auto& a) { return a.installServiceFlag && !a.installServiceNoAutoFindFlag; }, "-i"},
        {{"-b"}, [](auto& a) { return a.installServiceNoAutoFindFlag; }, "-b"},
        {{"-u"}, [](auto& a) { return a.uninstallServiceFlag; }, "-u"},
        {{"-w"}, [](auto& a) { return a.restartFlag; }, "-w"},
        {{"-gn"}, [](auto& a) { return a.startMinimized && a.serviceFlag; }, "combined switches"},
    };
    for (const FieldCase& c : cases) {
        ParseResult r = parse(c.args);
        // Stops at a failed parse, because the predicate would otherwise judge fields that were
        // never filled in.
        ASSERT_EQ(r.parseCode, 0) << c.what;
        EXPECT_TRUE(c.holds(*r.app)) << c.what;
    }
}

TEST_F(CommandLine, RejectsWhatIsNotAnOption)
{
    const std::vector<std::vector<std::string>> errors = {
        {"-c"},           // option without its value
        {"/c", "x.ini"},  // "/" is no option marker
        {"-N"},           // options are case-sensitive
        {"--n"},          // -n has no long name
        {"-z"},
        {"--unknown"},
    };
    // Greater than 0 rather than non-zero, because help also ends a parse, with -1, and must not
    // count as an error.
    for (const auto& args : errors) EXPECT_GT(parse(args).parseCode, 0) << args[0];
}

TEST_F(CommandLine, HelpEndsTheParse)
{
    EXPECT_EQ(parse({"-h"}).parseCode, -1);
    EXPECT_EQ(parse({"--help"}).parseCode, -1);
}

// Every argument reads as the framework itself would read it from the process's bytes, in every
// character set of the user, and the process's locale is as it was afterwards.
TEST_F(CommandLine, ArgumentsReadAsTheFrameworkReadsThem)
{
    const char* const locales[] = {"C", "POSIX", "C.UTF-8"};
    // Beyond plain ASCII: a valid two-byte UTF-8 sequence, a lone high byte and a pair that are
    // invalid as UTF-8, an empty value, and three- and four-byte sequences.
    const std::string paths[] = {"plain.ini", "Ger\xc3\xa4t.ini", "Ger\xe4t.ini", "\xff\xfe.ini", "",
                                 "\xe2\x82\xac \xf0\x9f\x98\x80.ini"};
    const char* const saved = std::getenv("LC_ALL");
    // Copied because the setenv calls below may invalidate the text getenv returned; afterwards
    // the pointer serves only to tell set from unset.
    const std::string before = saved ? saved : "";
    for (const char* locale : locales) {
        setenv("LC_ALL", locale, 1);
        for (const std::string& path : paths) {
            SCOPED_TRACE(std::string(locale) + " / " + path);
            std::vector<std::string> args{"qocl32", "-c", path};
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // The reference result: the same bytes and the same declared options, but without the
            // application's own handling in between.
            wxCmdLineParser framework(static_cast<int>(args.size()), argv.data());
            LocalApplication::declareCommandLine(framework);
            wxString expected;
            {
                wxLogNull quiet;
                ASSERT_EQ(framework.Parse(false), 0);
            }
            ASSERT_TRUE(framework.Found("c", &expected));
            // With a null locale setlocale only queries. The answer is copied because a later call
            // may overwrite its buffer.
            const std::string numericBefore = std::setlocale(LC_NUMERIC, nullptr);
            const std::string typeBefore = std::setlocale(LC_CTYPE, nullptr);

            const ParseResult r = parse({"-c", path});
            ASSERT_EQ(r.parseCode, 0);
            EXPECT_EQ(r.app->configPath, expected);
            EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), numericBefore);
            EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), typeBefore);
        }
    }
    // A variable that was unset is removed again, since an empty LC_ALL is not the same as none.
    if (saved)
        setenv("LC_ALL", before.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

}  // namespace
