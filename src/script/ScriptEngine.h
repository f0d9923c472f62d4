#pragma once

// Written as C++14: the engine's own headers compile only at that standard, and the units
// that include them include this header too. Nothing of the project's newer code here.

#include <cstddef>
#include <memory>
#include <set>
#include <string>

namespace chaiscript {
class ChaiScript;
}
class LargeStack;

// One ChaiScript engine: the language with its standard library (containers, strings, JSON,
// the prelude), compiled into the program. A script cannot reach beyond what its host adds:
// the engine's loaders of native modules and of script files are taken out before any script
// runs. Every evaluation names its source "__EVAL__" and runs on a large stack of its own
// (see LargeStack). What would run that stack out fails as a script error instead: a text
// (the script's own, or one it evaluates or parses) that nests deeper than the parser may go
// is refused unparsed, and evaluations that nest deeper than kMaxEvaluationDepth, as endless
// recursion does, fail where they reach the bound.
//
// Failures come back as false with the engine's text in error; nothing is thrown out. The
// engine belongs to one thread, the one that made it.
class ScriptEngine {
public:
    static const std::size_t kMaxNesting = 256;
    // Brackets and the operators of the expressions they hold, together (see depths).
    static const std::size_t kMaxExpressionDepth = 1024;
    // Nested evaluations of the parts of a script, calls included: what the large stack carries.
    static const std::size_t kMaxEvaluationDepth = 100000;

    explicit ScriptEngine(std::size_t maxEvaluationDepth = kMaxEvaluationDepth);
    ~ScriptEngine();
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;

    // Runs text. True when it ran to its end; then value, when given, receives the text's
    // value as the script's to_string writes it.
    bool evaluate(const std::string& text, std::string& error, std::string* value = nullptr);

    // Looks name up (it is evaluated, as a script would name it) and calls what it denotes
    // with these arguments. True when the call returned.
    bool call(const std::string& name, const std::string& a, std::string& error);
    bool call(const std::string& name, const std::string& a, const std::string& b, std::string& error);
    bool call(const std::string& name, const std::string& a, bool b, std::string& error);
    // A literal text would take the flag's overload.
    bool call(const std::string& name, const std::string& a, const char* b, std::string& error) = delete;

    // Every name the engine knows now: the language's functions, the host's registrations and
    // global values. Taken before a script runs, it tells the script's own names from the rest.
    std::set<std::string> names();

    struct Depths {
        std::size_t brackets = 0;
        std::size_t expression = 0;  // how deeply the parser recurses into the text, at most
    };
    // How deeply text nests where the parser reads it (strings and comments skipped).
    static Depths depths(const std::string& text);
    // The deepest bracket nesting of text.
    static std::size_t nesting(const std::string& text);
    // Why text is refused unparsed, empty when it is not.
    static std::string refusal(const std::string& text);

    // For the units that include the engine's headers themselves: the host's registrations.
    chaiscript::ChaiScript& chai();

private:
    struct Impl;
    std::unique_ptr<LargeStack> stack_;
    std::unique_ptr<Impl> impl_;
};
