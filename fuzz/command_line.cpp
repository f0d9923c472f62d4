// The client's command line as a caller (a script, a job scheduler, a shortcut) gives it:
// arguments of any bytes, cut at NUL, read as the start-up reads them (which role the
// process takes, the service switch, the framework's parse and the fields it fills, and the
// command text taken again from the argument bytes). A command text given as valid UTF-8
// reaches the pipe as exactly those bytes. ("-n" anywhere, an option's value too, takes the
// service path before any parse: that is intended.)
#include <wx/cmdline.h>
#include <wx/log.h>
#include <wx/msgout.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/LocalApplication.h"
#include "core/ProcessEntry.h"
#include "core/Utf8Text.h"

namespace {

constexpr size_t kMaxArguments = 12;

// Where the parser's usage and error texts go (the program shows them); here nowhere.
class QuietOutput : public wxMessageOutput {
public:
    void Output(const wxString&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args{"qocl32"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < kMaxArguments; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (args.size() < kMaxArguments) args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    static const bool outputSet = [] {
        delete wxMessageOutput::Set(new QuietOutput);
        return true;
    }();
    (void)outputSet;
    core::resetProcessState(argc, argv.data());
    // The start-up asks both (the service switch first); each reads the arguments its way.
    (void)core::hasServiceSwitch(argc, argv.data());
    (void)LocalApplication::asksForGraphicalRole(argc, argv.data());

    LocalApplication app(nullptr);
    wxCmdLineParser parser;
    app.OnInitCmdLineImpl(parser);
    wxLogNull quiet;
    if (parser.Parse(false) == 0) {
        app.OnCmdLineParsedImpl(parser);
        // "-t TEXT" as the last two arguments with TEXT valid UTF-8 and no option itself:
        // the pipe gets TEXT's bytes.
        const std::string& last = args.back();
        bool valid = true;
        const wxString decoded = Utf8Text::decode(last.data(), last.size(), &valid);
        if (argc >= 3 && args[argc - 2] == "-t" && valid && !last.empty() && last[0] != '-' &&
            std::count(args.begin(), args.end(), std::string("-t")) == 1 &&
            std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.rfind("--control", 0) == 0; })) {
            const wxScopedCharBuffer bytes = app.commandText.utf8_str();
            if (app.commandText != decoded || std::string(bytes.data(), bytes.length()) != last) __builtin_trap();
        }
    }
    core::resetProcessState(0, nullptr);
    return 0;
}
