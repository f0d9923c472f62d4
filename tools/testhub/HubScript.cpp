/*
 * Parses script text, one step per line, into the list of steps that a HubScript holds.
 * HubScript::parse splits a line with words(), hands the words to parseStep, and adds the line
 * number and source text to the result. parseStep selects the kind by the first word and checks
 * the arguments; fault steps go on to FaultPreset::parse. The first bad line ends parsing, and its
 * message is passed up through the error strings.
 */
#include "HubScript.h"

#include <cstdlib>
#include <sstream>

#include "HubMessage.h"
#include "MessageType.h"

namespace testhub {

namespace {

bool parseMs(const std::string& text, uint32_t& out)
{
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // Caps a duration at one hour. A number too large for strtoul comes back as its maximum and
    // fails the same test.
    if (text.empty() || *end != '\0' || value > 3600000)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

bool splitField(const std::string& word, std::map<std::string, std::string>& fields)
{
    const size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    // Only the first equals sign splits, so a=b=c stores "b=c" under a, and "a=" stores an empty
    // value. A repeated key overwrites the earlier one.
    fields[word.substr(0, equals)] = word.substr(equals + 1);
    return true;
}

// w must hold at least one word; HubScript::parse ensures this by skipping lines without words.
// The lambdas below write into step and error directly and return false once error is set.
std::optional<ScriptStep> parseStep(const std::vector<std::string>& w, std::string& error)
{
    ScriptStep step;
    const std::string& verb = w[0];
    auto needType = [&]() {
        if (w.size() < 2) {
            error = verb + " needs a message type";
            return false;
        }
        std::optional<uint8_t> type = parseMessageType(w[1]);
        if (!type) {
            error = "unknown message type: " + w[1];
            return false;
        }
        step.type = *type;
        return true;
    };
    auto fieldsFrom = [&](size_t first) {
        for (size_t i = first; i < w.size(); ++i)
            if (!splitField(w[i], step.fields)) {
                error = "expected key=value, got: " + w[i];
                return false;
            }
        return true;
    };
    // Must run after fieldsFrom, which fills the map searched here. The within entry stays in
    // step.fields, so later users of the fields will meet it too.
    auto timeout = [&]() {
        step.ms = HubScript::kDefaultExpectMs;
        auto it = step.fields.find("within");
        if (it != step.fields.end() && !parseMs(it->second, step.ms)) {
            error = "within needs milliseconds: " + it->second;
            return false;
        }
        return true;
    };

    if (verb == "send") {
        step.kind = ScriptStep::Kind::Send;
        if (!needType() || !fieldsFrom(2))
            return std::nullopt;
    } else if (verb == "raw") {
        step.kind = ScriptStep::Kind::Raw;
        std::string hex;
        // The added blank keeps word boundaries visible to fromHex: "0a 1b" and "0a1b" give the
        // same two bytes, but a byte split as "0 a" is refused.
        for (size_t i = 1; i < w.size(); ++i)
            hex += w[i] + " ";
        // The word count is tested separately because fromHex accepts empty text.
        if (w.size() < 2 || !fromHex(hex, step.bytes)) {
            error = "raw needs hexadecimal bytes";
            return std::nullopt;
        }
    } else if (verb == "expect") {
        step.kind = ScriptStep::Kind::Expect;
        if (!needType() || !fieldsFrom(2) || !timeout())
            return std::nullopt;
    } else if (verb == "expect-close") {
        step.kind = ScriptStep::Kind::ExpectClose;
        if (!fieldsFrom(1) || !timeout())
            return std::nullopt;
    } else if (verb == "silent") {
        step.kind = ScriptStep::Kind::Silent;
        // Without an argument step.ms keeps the value it was constructed with.
        if (w.size() > 2 || (w.size() == 2 && !parseMs(w[1], step.ms))) {
            error = "silent takes at most one duration in milliseconds";
            return std::nullopt;
        }
    } else if (verb == "auto") {
        step.kind = ScriptStep::Kind::Auto;
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
            error = "auto needs on or off";
            return std::nullopt;
        }
        step.on = w[1] == "on";
    } else if (verb == "sleep") {
        step.kind = ScriptStep::Kind::Sleep;
        if (w.size() != 2 || !parseMs(w[1], step.ms)) {
            error = "sleep needs milliseconds";
            return std::nullopt;
        }
    } else if (verb == "close") {
        step.kind = ScriptStep::Kind::Close;
        if (w.size() != 1) {
            error = "close takes no arguments";
            return std::nullopt;
        }
    } else if (verb == "unplug") {
        step.kind = ScriptStep::Kind::Unplug;
        char* end = nullptr;
        const unsigned long address = w.size() == 2 ? std::strtoul(w[1].c_str(), &end, 0) : 0;
        // end is still null when the word count is wrong, so that test must come first. Base 0
        // lets the address be written in decimal or as 0x hexadecimal.
        if (w.size() != 2 || *end != '\0' || address > 0xFFFFFFFFul) {
            error = "unplug needs a device address";
            return std::nullopt;
        }
        step.address = static_cast<uint32_t>(address);
    } else if (verb == "fault") {
        step.kind = ScriptStep::Kind::Fault;
        // Passes the words after the verb; "fault" alone gives an empty list, which
        // FaultPreset::parse rejects with its own message.
        std::optional<FaultPreset> fault = FaultPreset::parse({w.begin() + 1, w.end()}, error);
        if (!fault)
            return std::nullopt;
        step.fault = *fault;
    } else {
        error = "unknown step: " + verb;
        return std::nullopt;
    }
    return step;
}

}  // namespace

std::vector<std::string> HubScript::words(const std::string& line)
{
    std::vector<std::string> out;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    for (char c : line) {
        // Quotes are dropped and may open inside a word, so key="a b" becomes the single word
        // key=a b. Setting inWord here lets "" yield an empty word. An unclosed quote runs to the
        // end of the line.
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && c == '#') {
            // Outside quotes a # ends the line even in mid-word, so ab#c gives ab.
            break;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord)
                out.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        out.push_back(word);
    return out;
}

std::optional<HubScript> HubScript::parse(const std::string& text, std::string& error)
{
    HubScript script;
    std::istringstream in(text);
    std::string line;
    // Blank and comment lines are counted too, so the number in an error matches the line in the
    // script text.
    for (int number = 1; std::getline(in, line); ++number) {
        std::vector<std::string> w = words(line);
        if (w.empty())
            continue;
        std::string stepError;
        std::optional<ScriptStep> step = parseStep(w, stepError);
        if (!step) {
            error = "script line " + std::to_string(number) + ": " + stepError;
            return std::nullopt;
        }
        step->line = number;
        step->text = line;
        script.steps_.push_back(std::move(*step));
    }
    return script;
}

}  // namespace testhub
