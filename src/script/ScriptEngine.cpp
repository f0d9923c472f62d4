#include "script/ScriptEngine.h"

#include "script/LargeStack.h"

#include <chaiscript/chaiscript.hpp>
#include <chaiscript/chaiscript_stdlib.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using chaiscript::AST_NodePtr;
using chaiscript::Boxed_Value;

// What the engine adds to every instance and a host's script must not have: native modules
// (load_module, one and two texts) and other script files (use, eval_file).
const char* const kLoaders[] = {"load_module", "use", "eval_file"};

template <class Entries>
void eraseNamed(Entries& entries, const std::string& name)
{
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&name](const typename Entries::value_type& entry) { return entry.first == name; }),
                  entries.end());
}

std::string describeThrown(chaiscript::ChaiScript& chai, const chaiscript::Boxed_Value& value)
{
    try {
        return chai.boxed_cast<const std::exception&>(value).what();
    } catch (...) {
    }
    try {
        return "the script threw \"" + chaiscript::boxed_cast<std::string>(value) + "\"";
    } catch (...) {
    }
    return "the script threw a value that is not an exception";
}

struct EvaluationDepth {
    std::size_t now;    // nested evaluations of counted nodes under way
    std::size_t bound;  // where they fail
};

// A syntax node that counts how deeply evaluations nest on the engine's stack: every node of
// a parsed text is wrapped in one, so the count follows the native recursion of the engine,
// whether it comes from nested expressions or from calls. Past the bound the evaluation fails
// as a script error and unwinds. The node keeps the wrapped one's type, text and children, as
// the nodes that read their children's shape (method calls, definitions) expect.
class CountedNode : public chaiscript::AST_Node {
public:
    CountedNode(const AST_NodePtr& inner, EvaluationDepth& depth)
        : AST_Node(inner->text, inner->identifier, inner->location, inner->children), inner_(inner), depth_(depth)
    {
        annotation = inner->annotation;
    }

    std::string pretty_print() const override { return inner_->pretty_print(); }

protected:
    Boxed_Value eval_internal(const chaiscript::detail::Dispatch_State& state) const override
    {
        if (depth_.now >= depth_.bound)
            throw chaiscript::exception::eval_error("the script's evaluation nests more than " +
                                                    std::to_string(depth_.bound) + " deep");
        struct Level {
            explicit Level(std::size_t& d) : depth(d) { ++depth; }
            ~Level() { --depth; }
            std::size_t& depth;
        } level(depth_.now);
        return inner_->eval(state);
    }

private:
    AST_NodePtr inner_;
    EvaluationDepth& depth_;
};

// Wraps every node of the tree, children before their parent, without recursing.
AST_NodePtr counted(const AST_NodePtr& root, EvaluationDepth& depth)
{
    struct Frame {
        AST_NodePtr node;
        std::size_t next;
    };
    std::vector<Frame> frames{{root, 0}};
    AST_NodePtr done;
    while (!frames.empty()) {
        const std::size_t top = frames.size() - 1;
        if (frames[top].next > 0) frames[top].node->children[frames[top].next - 1] = done;
        if (frames[top].next < frames[top].node->children.size()) {
            AST_NodePtr child = frames[top].node->children[frames[top].next++];
            frames.push_back({std::move(child), 0});
            continue;
        }
        done = std::make_shared<CountedNode>(frames[top].node, depth);
        frames.pop_back();
    }
    return done;
}

}  // namespace

struct ScriptEngine::Impl {
    Impl(LargeStack& largeStack, std::size_t maxEvaluationDepth)
        : depth{0, maxEvaluationDepth}, chai(chaiscript::Std_Lib::library()), stack(largeStack)
    {
        chaiscript::ChaiScript::State state = chai.get_state();
        for (const char* name : kLoaders) eraseEverywhere(state, name);
        // The script's own evaluation and parsing of texts go through the same checks as the
        // script itself; evaluating a parsed tree stays as the engine has it.
        eraseEverywhere(state, "eval");
        eraseEverywhere(state, "parse");
        chai.set_state(state);
        chaiscript::ChaiScript* c = &chai;
        chai.add(chaiscript::fun([this](const std::string& text) { return scriptEval(text); }), "eval");
        chai.add(chaiscript::fun([c](const AST_NodePtr& tree) { return c->eval(tree); }), "eval");
        chai.add(chaiscript::fun([this](const std::string& text) { return scriptParse(text); }), "parse");
    }

    static void eraseEverywhere(chaiscript::ChaiScript::State& state, const std::string& name)
    {
        eraseNamed(state.engine_state.m_functions, name);
        eraseNamed(state.engine_state.m_function_objects, name);
        eraseNamed(state.engine_state.m_boxed_functions, name);
    }

    // The tree of a text that passed the depth checks, every node counted; null for a text
    // without statements. A refusal or a syntax error is thrown as the engine's error.
    AST_NodePtr parse(const std::string& text, const std::string& source)
    {
        std::string refusal = ScriptEngine::refusal(text);
        if (!refusal.empty()) throw chaiscript::exception::eval_error(refusal);
        chaiscript::parser::ChaiScript_Parser parser;
        if (!parser.parse(text, source)) return nullptr;
        return counted(parser.optimized_ast(), depth);
    }

    // As the engine evaluates a text: a "return" at its top level gives the text's value.
    Boxed_Value evaluate(const std::string& text)
    {
        const AST_NodePtr tree = parse(text, "__EVAL__");
        if (!tree) return Boxed_Value();
        try {
            return chai.eval(tree);
        } catch (chaiscript::eval::detail::Return_Value& value) {
            return value.retval;
        } catch (const Boxed_Value& thrown) {
            // The engine hands its own errors over as script values here; they go on as the
            // exceptions they are, and what the script threw itself goes on unchanged.
            const chaiscript::exception::eval_error* engineError = nullptr;
            try {
                engineError = &chai.boxed_cast<const chaiscript::exception::eval_error&>(thrown);
            } catch (...) {
            }
            if (engineError != nullptr) throw chaiscript::exception::eval_error(*engineError);
            throw;
        }
    }

    // What the script's eval and parse do: the engine's errors reach the script as its own
    // script errors, as they did from the engine's versions of both.
    Boxed_Value scriptEval(const std::string& text)
    {
        try {
            return evaluate(text);
        } catch (const chaiscript::exception::eval_error& e) {
            throw Boxed_Value(e);
        }
    }

    AST_NodePtr scriptParse(const std::string& text)
    {
        try {
            const AST_NodePtr tree = parse(text, "PARSE");
            if (!tree) throw chaiscript::exception::eval_error("Unknown error while parsing");
            return tree;
        } catch (const chaiscript::exception::eval_error& e) {
            throw Boxed_Value(e);
        }
    }

    // Runs work on the large stack; every failure of the engine or of the script ends as
    // false with its text.
    bool guarded(const std::function<void()>& work, std::string& error)
    {
        bool ok = false;
        stack.run([&] {
            try {
                work();
                ok = true;
            } catch (const chaiscript::Boxed_Value& value) {
                error = describeThrown(chai, value);
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "the script failed with an unknown exception";
            }
        });
        return ok;
    }

    template <class Signature, class... Args>
    bool call(const std::string& name, std::string& error, const Args&... args)
    {
        return guarded(
            [&] {
                const chaiscript::Boxed_Value function = evaluate(name);
                chai.boxed_cast<std::function<Signature>>(function)(args...);
            },
            error);
    }

    EvaluationDepth depth;
    chaiscript::ChaiScript chai;
    LargeStack& stack;
};

ScriptEngine::ScriptEngine(std::size_t maxEvaluationDepth)
    : stack_(new LargeStack), impl_(new Impl(*stack_, maxEvaluationDepth))
{
}

// What the script left behind may nest as deeply as it ran, and is let go on the large stack.
ScriptEngine::~ScriptEngine()
{
    stack_->run([this] { impl_.reset(); });
}

bool ScriptEngine::evaluate(const std::string& text, std::string& error, std::string* value)
{
    error = refusal(text);
    if (!error.empty()) return false;
    chaiscript::ChaiScript& chai = impl_->chai;
    return impl_->guarded(
        [&] {
            const chaiscript::Boxed_Value result = impl_->evaluate(text);
            if (value != nullptr)
                *value = chai.eval<std::function<std::string(const chaiscript::Boxed_Value&)>>("to_string")(result);
        },
        error);
}

bool ScriptEngine::call(const std::string& name, const std::string& a, std::string& error)
{
    return impl_->call<void(const std::string&)>(name, error, a);
}

bool ScriptEngine::call(const std::string& name, const std::string& a, const std::string& b, std::string& error)
{
    return impl_->call<void(const std::string&, const std::string&)>(name, error, a, b);
}

bool ScriptEngine::call(const std::string& name, const std::string& a, bool b, std::string& error)
{
    return impl_->call<void(const std::string&, bool)>(name, error, a, b);
}

std::set<std::string> ScriptEngine::names()
{
    const chaiscript::ChaiScript::State state = impl_->chai.get_state();
    std::set<std::string> out;
    for (const auto& entry : state.engine_state.m_functions) out.insert(entry.first);
    for (const auto& entry : state.engine_state.m_function_objects) out.insert(entry.first);
    for (const auto& entry : state.engine_state.m_boxed_functions) out.insert(entry.first);
    for (const auto& entry : state.engine_state.m_global_objects) out.insert(entry.first);
    return out;
}

namespace {

bool isOperatorCharacter(char c)
{
    return c != '\0' && std::strchr("+-*/%=<>!~&|^?:.", c) != nullptr;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

// One pass over the text as the parser reads it: strings and comments are skipped, except the
// code inside a string's "${...}". Brackets open a level; the operators of the expression
// under way on a level count one each. An expression ends at ";" or ",", and at the end of a
// line that does not end in an operator (only then does the parser read on into the next).
ScriptEngine::Depths ScriptEngine::depths(const std::string& text)
{
    struct Level {
        std::size_t operators;
        bool interpolation;  // the code of a string's "${...}": its "}" goes back into the string
    };
    std::vector<Level> levels{{0, false}};
    std::size_t expression = 0;  // open levels beyond the first and the operators of every level
    Depths deepest;
    bool inString = false;
    char last = '\0';  // the last character of code that was not blank
    auto endExpression = [&] {
        expression -= levels.back().operators;
        levels.back().operators = 0;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
                last = c;
            } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
                ++i;
                inString = false;
                levels.push_back({0, true});
                ++expression;
                deepest.brackets = std::max(deepest.brackets, levels.size() - 1);
                deepest.expression = std::max(deepest.expression, expression);
                last = '{';
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '\'') {
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == '\\') ++i;
            last = c;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            i = text.find('\n', i);
            if (i == std::string::npos) break;
            --i;  // the line's end is read as such
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            i = text.find("*/", i + 2);
            if (i == std::string::npos) break;
            ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            levels.push_back({0, false});
            ++expression;
            deepest.brackets = std::max(deepest.brackets, levels.size() - 1);
            deepest.expression = std::max(deepest.expression, expression);
            last = c;
        } else if (c == ')' || c == ']' || c == '}') {
            if (levels.size() > 1) {
                inString = levels.back().interpolation && c == '}';
                expression -= 1 + levels.back().operators;
                levels.pop_back();
            }
            last = c;
        } else if (c == ';' || c == ',') {
            endExpression();
            last = c;
        } else if (c == '\n') {
            if (!isOperatorCharacter(last)) endExpression();
        } else if (c != ' ' && c != '\t' && c != '\r') {
            const bool decimalPoint = c == '.' && isDigit(last) && i + 1 < text.size() && isDigit(text[i + 1]);
            if (isOperatorCharacter(c) && !decimalPoint) {
                ++levels.back().operators;
                deepest.expression = std::max(deepest.expression, ++expression);
            }
            last = c;
        }
    }
    return deepest;
}

std::size_t ScriptEngine::nesting(const std::string& text)
{
    return depths(text).brackets;
}

std::string ScriptEngine::refusal(const std::string& text)
{
    const Depths found = depths(text);
    if (found.brackets > kMaxNesting) return "the script nests brackets more than " + std::to_string(kMaxNesting) + " deep";
    if (found.expression > kMaxExpressionDepth)
        return "the script nests expressions more than " + std::to_string(kMaxExpressionDepth) + " deep";
    return std::string();
}

chaiscript::ChaiScript& ScriptEngine::chai()
{
    return impl_->chai;
}
