#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FaultPreset.h"

namespace testhub {

// One step of a session script.
struct ScriptStep {
    enum class Kind {
        Send,         // send TYPE [key=value ...]
        Raw,          // raw HEX
        Expect,       // expect TYPE [within=MS] [addr=N]
        ExpectClose,  // expect-close [within=MS]
        Silent,       // silent [MS]
        Auto,         // auto on|off
        Sleep,        // sleep MS
        Close,        // close
        Fault,        // fault PRESET [ARGS]
        Unplug,       // unplug ADDR
    };

    Kind kind = Kind::Sleep;
    int line = 0;             // line number in the script, for failure reports
    std::string text;         // the line as written
    uint8_t type = 0;         // Send, Expect
    std::map<std::string, std::string> fields;  // Send: builder fields; Expect: within, addr
    std::vector<uint8_t> bytes;                 // Raw
    uint32_t ms = 0;          // Sleep, Silent (0: for the rest of the session), Expect/ExpectClose timeout
    uint32_t address = 0;     // Unplug
    bool on = true;           // Auto
    FaultPreset fault;        // Fault
};

// A script that every session of a run plays from its start, beside the default answers.
// One step per line; '#' starts a comment; values with blanks are quoted (name="Hub A").
class HubScript {
public:
    static constexpr uint32_t kDefaultExpectMs = 5000;

    // Reads a whole script. On a bad line returns nothing and names the line in error.
    static std::optional<HubScript> parse(const std::string& text, std::string& error);

    const std::vector<ScriptStep>& steps() const { return steps_; }
    bool empty() const { return steps_.empty(); }

    // Splits a line into words: blanks separate, double quotes keep blanks inside a word
    // (and are removed), '#' outside quotes ends the line.
    static std::vector<std::string> words(const std::string& line);

private:
    std::vector<ScriptStep> steps_;
};

}  // namespace testhub
