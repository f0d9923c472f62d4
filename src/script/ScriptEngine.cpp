#include "script/ScriptEngine.h"

#include "script/LargeStack.h"

#include <chaiscript/chaiscript.hpp>
#include <chaiscript/chaiscript_stdlib.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <type_traits>
#include <typeinfo>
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

// Integer divisions and shifts whose result the language leaves undefined are refused as the
// engine refuses a division by zero: the smallest value divided by -1 (the processor traps and
// the program ends), a shift by a negative count or by the type's width or more, and a left
// shift of a negative value or past the type's range. The operation's type is the operands'
// common type after promotion, as the engine computes them; for an assignment, the left side's.
struct IntegerType {
    unsigned bits;
    bool isSigned;
};

bool integerTypeOf(const Boxed_Value& value, IntegerType* type)
{
    const chaiscript::Type_Info& info = value.get_type_info();
    if (!info.is_arithmetic()) return false;
    auto as = [&](const std::type_info& t, unsigned bits, bool isSigned) {
        if (!info.bare_equal_type_info(t)) return false;
        *type = IntegerType{bits, isSigned};
        return true;
    };
#define QO_INTEGER(T) as(typeid(T), 8 * sizeof(T), std::is_signed<T>::value)
    return QO_INTEGER(int) || QO_INTEGER(unsigned int) || QO_INTEGER(long) || QO_INTEGER(unsigned long) ||
           QO_INTEGER(long long) || QO_INTEGER(unsigned long long) || QO_INTEGER(char) || QO_INTEGER(signed char) ||
           QO_INTEGER(unsigned char) || QO_INTEGER(short) || QO_INTEGER(unsigned short) || QO_INTEGER(wchar_t) ||
           QO_INTEGER(char16_t) || QO_INTEGER(char32_t);
#undef QO_INTEGER
}

IntegerType promoted(IntegerType t)
{
    return t.bits < 8 * sizeof(int) ? IntegerType{8 * sizeof(int), true} : t;
}

IntegerType common(IntegerType a, IntegerType b)
{
    a = promoted(a);
    b = promoted(b);
    if (a.isSigned == b.isSigned) return {std::max(a.bits, b.bits), a.isSigned};
    const IntegerType u = a.isSigned ? b : a, s = a.isSigned ? a : b;
    return u.bits >= s.bits ? u : s;
}

void checkIntegerOperation(chaiscript::Operators::Opers oper, const Boxed_Value& lhs, const Boxed_Value& rhs)
{
    using chaiscript::Operators;
    IntegerType left{}, right{};
    if (!integerTypeOf(lhs, &left) || !integerTypeOf(rhs, &right)) return;
    const bool assigns = oper == Operators::assign_quotient || oper == Operators::assign_remainder ||
                         oper == Operators::assign_shift_left || oper == Operators::assign_shift_right;
    const IntegerType type = assigns ? promoted(left) : common(left, right);
    const chaiscript::Boxed_Number a(lhs), b(rhs);
    const bool negativeA = left.isSigned && a.get_as<long long>() < 0;
    const bool negativeB = right.isSigned && b.get_as<long long>() < 0;
    switch (oper) {
        case Operators::quotient:
        case Operators::remainder:
        case Operators::assign_quotient:
        case Operators::assign_remainder: {
            if (!type.isSigned || !negativeB || b.get_as<long long>() != -1) return;
            const long long smallest =
                type.bits >= 64 ? std::numeric_limits<long long>::min() : -(1LL << (type.bits - 1));
            if (a.get_as<long long>() == smallest)
                throw chaiscript::exception::arithmetic_error("integer overflow in division");
            return;
        }
        case Operators::shift_left:
        case Operators::shift_right:
        case Operators::assign_shift_left:
        case Operators::assign_shift_right: {
            if (negativeB || b.get_as<unsigned long long>() >= type.bits)
                throw chaiscript::exception::arithmetic_error("shift count out of range");
            const bool left = oper == Operators::shift_left || oper == Operators::assign_shift_left;
            if (!left || !type.isSigned) return;
            const unsigned count = static_cast<unsigned>(b.get_as<unsigned long long>());
            if (negativeA || (count > 0 && (a.get_as<unsigned long long>() >> (type.bits - count)) != 0))
                throw chaiscript::exception::arithmetic_error("left shift out of range");
            return;
        }
        default:
            return;
    }
}

bool isCheckedOperator(const std::string& text)
{
    static const char* const kChecked[] = {"/", "%", "<<", ">>", "/=", "%=", "<<=", ">>="};
    return std::any_of(std::begin(kChecked), std::end(kChecked), [&text](const char* t) { return text == t; });
}

// The engine's binary operator node, with the operands checked before the operator runs.
class CheckedBinaryNode : public chaiscript::eval::Binary_Operator_AST_Node {
public:
    explicit CheckedBinaryNode(const AST_NodePtr& inner)
        : Binary_Operator_AST_Node(inner->text, inner->location, inner->children),
          oper_(chaiscript::Operators::to_operator(inner->text))
    {
        annotation = inner->annotation;
    }

protected:
    Boxed_Value eval_internal(const chaiscript::detail::Dispatch_State& state) const override
    {
        const Boxed_Value lhs = children[0]->eval(state);
        const Boxed_Value rhs = children[1]->eval(state);
        checkIntegerOperation(oper_, lhs, rhs);
        return do_oper(state, oper_, text, lhs, rhs);
    }

private:
    chaiscript::Operators::Opers oper_;
};

// The engine's assignment node for the compound operators ("a /= b", "a += b"), evaluated as
// the engine does, with the operands checked before the operator runs. A left side that is a
// temporary value is refused, as the engine refuses it for "=": the operator would hand back
// a reference to the temporary, which is gone once the node returns ("s += (s + s) += s"
// read freed memory).
class CheckedEquationNode : public chaiscript::eval::Equation_AST_Node {
public:
    explicit CheckedEquationNode(const AST_NodePtr& inner)
        : Equation_AST_Node(inner->text, inner->location, inner->children)
    {
        annotation = inner->annotation;
    }

protected:
    Boxed_Value eval_internal(const chaiscript::detail::Dispatch_State& state) const override
    {
        chaiscript::eval::detail::Function_Push_Pop fpp(state);
        Boxed_Value rhs = children[2]->eval(state);
        Boxed_Value lhs = children[0]->eval(state);
        if (m_oper != chaiscript::Operators::invalid && lhs.get_type_info().is_arithmetic() &&
            rhs.get_type_info().is_arithmetic()) {
            checkIntegerOperation(m_oper, lhs, rhs);
            try {
                return chaiscript::Boxed_Number::do_oper(m_oper, lhs, rhs);
            } catch (const std::exception&) {
                throw chaiscript::exception::eval_error("Error with unsupported arithmetic assignment operation");
            }
        }
        if (lhs.is_return_value()) throw chaiscript::exception::eval_error("Error, cannot assign to temporary value.");
        try {
            return state->call_function(children[1]->text, m_loc, {std::move(lhs), rhs}, state.conversions());
        } catch (const chaiscript::exception::dispatch_error& e) {
            throw chaiscript::exception::eval_error("Unable to find appropriate'" + children[1]->text + "' operator.",
                                                    e.parameters, e.functions, false, *state);
        }
    }
};

// The node to evaluate in place of `node`: a checked one for the checked operators and for
// every compound assignment.
AST_NodePtr checkedForm(const AST_NodePtr& node)
{
    if (node->identifier == chaiscript::AST_Node_Type::Binary && node->children.size() == 2 &&
        isCheckedOperator(node->text))
        return std::make_shared<CheckedBinaryNode>(node);
    if (node->identifier == chaiscript::AST_Node_Type::Equation && node->children.size() == 3 &&
        node->children[1]->text != "=" && node->children[1]->text != ":=")
        return std::make_shared<CheckedEquationNode>(node);
    return node;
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
        done = std::make_shared<CountedNode>(checkedForm(frames[top].node), depth);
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
        addCheckedOperators();
    }

    // The operators' function forms ("`/`(a, b)") get the same checks as the operators.
    void addCheckedOperators()
    {
        using chaiscript::Boxed_Number;
        using chaiscript::Operators;
        using Binary = const Boxed_Number (*)(const Boxed_Number&, const Boxed_Number&);
        using Assigning = Boxed_Number (*)(Boxed_Number, const Boxed_Number&);
        chaiscript::ChaiScript::State state = chai.get_state();
        for (const char* name : {"/", "%", "<<", ">>", "/=", "%=", "<<=", ">>="}) eraseEverywhere(state, name);
        chai.set_state(state);
        const std::pair<const char*, std::pair<Operators::Opers, Binary>> binaries[] = {
            {"/", {Operators::quotient, &Boxed_Number::quotient}},
            {"%", {Operators::remainder, &Boxed_Number::remainder}},
            {"<<", {Operators::shift_left, &Boxed_Number::shift_left}},
            {">>", {Operators::shift_right, &Boxed_Number::shift_right}}};
        for (const auto& named : binaries) {
            const Operators::Opers oper = named.second.first;
            const Binary run = named.second.second;
            chai.add(chaiscript::fun([oper, run](const Boxed_Number& a, const Boxed_Number& b) {
                         checkIntegerOperation(oper, a.bv, b.bv);
                         return run(a, b);
                     }),
                     named.first);
        }
        const std::pair<const char*, std::pair<Operators::Opers, Assigning>> assigning[] = {
            {"/=", {Operators::assign_quotient, &Boxed_Number::assign_quotient}},
            {"%=", {Operators::assign_remainder, &Boxed_Number::assign_remainder}},
            {"<<=", {Operators::assign_shift_left, &Boxed_Number::assign_shift_left}},
            {">>=", {Operators::assign_shift_right, &Boxed_Number::assign_shift_right}}};
        for (const auto& named : assigning) {
            const Operators::Opers oper = named.second.first;
            const Assigning run = named.second.second;
            chai.add(chaiscript::fun([oper, run](Boxed_Number a, const Boxed_Number& b) {
                         checkIntegerOperation(oper, a.bv, b.bv);
                         return run(a, b);
                     }),
                     named.first);
        }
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
    if (found.brackets > kMaxNesting)
        return "the script nests brackets more than " + std::to_string(kMaxNesting) + " deep";
    if (found.expression > kMaxExpressionDepth)
        return "the script nests expressions more than " + std::to_string(kMaxExpressionDepth) + " deep";
    return std::string();
}

chaiscript::ChaiScript& ScriptEngine::chai()
{
    return impl_->chai;
}
