// The script engine as the administration host uses it: the language with its standard
// library, failures as texts, calls of a script's functions, and what a script cannot do.

#include "script/ScriptEngine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct ScriptOutcome {
    const char* script;
    const char* expected;  // the value, or a text the error holds
};

// Each script on an engine of its own gives its expected value or error.
template <size_t N>
void expectOutcomes(const ScriptOutcome (&cases)[N])
{
    for (const ScriptOutcome& c : cases) {
        ScriptEngine fresh;
        std::string error, value;
        const std::string result = fresh.evaluate(c.script, error, &value) ? value : "error: " + error;
        EXPECT_NE(result.find(c.expected), std::string::npos) << c.script << " gave " << result;
    }
}

class ScriptEngineTest : public ::testing::Test {
protected:
    // The value of text as the script's to_string writes it, or "error: ..." when it fails.
    std::string run(const std::string& text)
    {
        std::string error, value;
        if (!engine.evaluate(text, error, &value)) return "error: " + error;
        return value;
    }

    ScriptEngine engine;
};

TEST_F(ScriptEngineTest, TheStandardLibraryIsThere)
{
    struct Case {
        const char* script;
        const char* expected;
    } cases[] = {
        {"var v = [1, 2, 3]; v.push_back(4); v.size()", "4"},
        {"var m = [\"a\": 1]; m[\"b\"] = 2; m.size()", "2"},
        {"var p = Pair(1, \"x\"); p.second", "x"},
        {"join(map([1, 2, 3], fun(x) { x * 2 }), \",\")", "2,4,6"},
        {"from_json(\"{\\\"k\\\": [1, 2]}\")[\"k\"][1]", "2"},
        {"var s = \"abc\"; s.substr(1, 1) + to_string(s.find(\"c\"))", "b2"},
        {"var n = 7; \"n is ${n}\"", "n is 7"},
        {"var r = \"\"; try { throw(\"boom\") } catch(e) { r = \"caught \" + e }; r", "caught boom"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

TEST_F(ScriptEngineTest, TopLevelVariablesAndFunctionsStayForLaterEvaluations)
{
    EXPECT_EQ(run("global counter = 1; def bump() { counter = counter + 1 }; var kept = \"kept\"; \"set\""), "set");
    EXPECT_EQ(run("bump(); bump(); to_string(counter) + kept"), "3kept");
}

TEST_F(ScriptEngineTest, EveryFailureComesBackAsTheEngineText)
{
    struct Case {
        const char* script;
        const char* inError;
    } cases[] = {
        {"var x = ", "Incomplete"},                                    // parse error
        {"noSuchFunction(1)", "Can not find object: noSuchFunction"},  // unknown name
        {"def f(a) { a }; f(1, 2)", "f"},                              // wrong arity
        {"throw(runtime_error(\"the server said no\"))", "the server said no"},
        {"throw(\"plain text\")", "plain text"},
        {"throw(42)", "not an exception"},
        {"var x = 1 / 0", "divide by zero"},
    };
    for (const Case& c : cases) {
        const std::string result = run(c.script);
        EXPECT_EQ(result.rfind("error: ", 0), 0u) << c.script << " gave " << result;
        EXPECT_NE(result.find(c.inError), std::string::npos) << c.script << " gave " << result;
    }
    EXPECT_EQ(run("\"still works\""), "still works");
}

// A script from a server divides the smallest integer by -1 (the processor traps: the program
// would end) or shifts out of range: refused as a division by zero is, in every form of the
// operator; the operations around those edges keep their values.
TEST_F(ScriptEngineTest, IntegerDivisionsAndShiftsWithoutAResultAreRefused)
{
    const ScriptOutcome cases[] = {
        {"var a = -2147483647 - 1; a / -1", "integer overflow"},
        {"var a = -2147483647 - 1; a % -1", "integer overflow"},
        {"var a = -9223372036854775807 - 1; a / -1", "integer overflow"},
        {"var a = -2147483647 - 1; a /= -1", "integer overflow"},
        {"var a = -2147483647 - 1; a %= -1", "integer overflow"},
        {"var a = -2147483647 - 1; `/`(a, -1)", "integer overflow"},
        {"var a = -2147483647 - 1; `%`(a, -1)", "integer overflow"},
        {"1 << 32", "shift count out of range"},
        {"1 >> -1", "shift count out of range"},
        {"var a = 1; a <<= 40", "shift count out of range"},
        {"`<<`(1, 64)", "shift count out of range"},
        {"-1 << 1", "left shift out of range"},
        {"3 << 31", "left shift out of range"},
        {"var a = -2147483647 - 1; a / 1", "-2147483648"},
        {"var a = -2147483647 - 1; var b = a; b /= 2; b", "-1073741824"},
        {"var a = -2147483647 - 1; var l = 1l; to_string(a / -l)", "2147483648"},
        {"-7 / 2", "-3"},
        {"-7 % 3", "-1"},
        {"1 << 31", "-2147483648"},
        {"1l << 40", "1099511627776"},
        {"-8 >> 1", "-4"},
        {"`/`(9, 3)", "3"},
        {"var a = 10; a /= 3; a", "3"},
        {"7.5 / -1", "-7.5"},
        // Sums and products past the type wrap round.
        {"2147483647 + 1", "-2147483648"},
        {"268435456 * 16", "0"},
        {"var a = -2147483647 - 1; -a", "-2147483648"},
    };
    expectOutcomes(cases);
}

// A compound assignment to a temporary value is refused as "=" to one is: the temporary is
// gone when the assignment's result is used. Assignments to variables, elements and members
// go on as before.
TEST_F(ScriptEngineTest, CompoundAssignmentsToATemporaryAreRefused)
{
    const ScriptOutcome cases[] = {
        {"var s = \"ab\"; s += s + s += s; s", "cannot assign to temporary value"},
        {"var s = \"ab\"; (s + s) += s", "cannot assign to temporary value"},
        {"var s = \"ab\"; (s + s) = s", "cannot assign to temporary value"},
        {"var s = \"ab\"; s += s; s += \"c\"; s", "ababc"},
        {"var v = [\"a\", \"b\"]; v[1] += \"c\"; v[1]", "bc"},
        {"var a = 1; a += 2; a *= 3; a -= 1; a", "8"},
        {"var a = 12; a /= 4; a %= 2; a", "1"},
    };
    expectOutcomes(cases);
}

TEST_F(ScriptEngineTest, CallsAFunctionByNameWithTheHandlersArguments)
{
    ASSERT_EQ(run("global calls = []\n"
                  "def one(a) { calls.push_back(a) }\n"
                  "def two(a, b) { calls.push_back(a + \"/\" + b) }\n"
                  "def flag(a, b) { calls.push_back(a + \"/\" + to_string(b)) }\n"
                  "global lambda = fun(a) { calls.push_back(\"lambda \" + a) }\n"
                  "\"defined\""),
              "defined");
    std::string error;
    EXPECT_TRUE(engine.call("one", "x", error)) << error;
    EXPECT_TRUE(engine.call("two", "x", std::string("y"), error)) << error;
    EXPECT_TRUE(engine.call("flag", "x", true, error)) << error;
    EXPECT_TRUE(engine.call("lambda", "y", error)) << error;
    EXPECT_EQ(run("join(calls, \",\")"), "x,x/y,x/true,lambda y");

    // Missing, wrong arity, failing body: each a text, never an exception out of the engine.
    EXPECT_FALSE(engine.call("missing", "x", error));
    EXPECT_NE(error.find("Can not find object: missing"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(engine.call("one", "x", true, error));
    EXPECT_FALSE(error.empty());
    ASSERT_EQ(run("def bad(a) { throw(runtime_error(\"bad \" + a)) }; \"ok\""), "ok");
    EXPECT_FALSE(engine.call("bad", "input", error));
    EXPECT_EQ(error, "bad input");
}

// A script cannot load native code or other script files: the engine's loaders are gone, and
// the file that they would have read is never read.
TEST_F(ScriptEngineTest, LoadersOfModulesAndFilesAreGone)
{
    const std::string dir = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/tmp";
    const std::string path = dir + "/side_effect.chai";
    std::ofstream(path) << "global fileRan = true\n";
    struct Case {
        std::string script;
        const char* name;
    } cases[] = {
        {"load_module(\"stdlib\")", "load_module"},
        {"load_module(\"stdlib\", \"" + dir + "/libstdlib.so\")", "load_module"},
        {"use(\"" + path + "\")", "use"},
        {"eval_file(\"" + path + "\")", "eval_file"},
    };
    for (const Case& c : cases) {
        const std::string result = run(c.script);
        EXPECT_NE(result.find(std::string("Can not find object: ") + c.name), std::string::npos)
            << c.script << " gave " << result;
    }
    EXPECT_NE(run("fileRan").find("Can not find object: fileRan"), std::string::npos) << "the file was never read";
    // What stays: evaluating a text the script holds itself.
    EXPECT_EQ(run("eval(\"1 + 2\")"), "3");
    std::remove(path.c_str());
}

TEST(ScriptNestingTest, CountsBracketsOutsideStringsAndComments)
{
    struct Case {
        const char* text;
        size_t nesting;
    } cases[] = {
        {"", 0},
        {"f(g(h[1]))", 3},
        {"{ ( } ) ( )", 2},
        {"f(\"((((((\")", 1},
        {"f('(')", 1},
        {"f(\"\\\"(((\")", 1},
        {"// ((((\nf()", 1},
        {"/* (((( */ f()", 1},
        {"f((/* unterminated", 2},
        {")))(", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(ScriptEngine::nesting(c.text), c.nesting) << c.text;
}

// How deeply the parser would recurse: brackets and the operators of the expression under
// way on each level, an expression ending at ";", "," or a line that does not end in an operator.
TEST(ScriptNestingTest, CountsTheOperatorsOfEachExpressionOnTopOfItsBrackets)
{
    struct Case {
        const char* text;
        size_t expression;
    } cases[] = {
        {"a = b + c", 2},
        {"a = 1\nb = 2\nc = 3", 1},
        {"a = 1; b = 2", 1},
        {"1 +\n2 +\n3", 2},
        {"f(1, 2 + 3)", 2},
        {"-(-(-x))", 5},
        {"\"${-x}\" + \"-(\"", 2},
        {"1.5 + x.y", 2},
        {"// - - -\nx", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ScriptEngine::depths(c.text).expression, c.expression) << c.text;
}

// Deep scripts run on the engine's large stack; deeper bracket nesting than the bound is
// refused before the parser sees it.
TEST_F(ScriptEngineTest, DeepNestingRunsUpToTheBoundAndIsRefusedBeyondIt)
{
    auto nested = [](size_t depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
    EXPECT_EQ(run(nested(ScriptEngine::kMaxNesting)), "1");
    EXPECT_EQ(run(nested(ScriptEngine::kMaxNesting + 1)), "error: the script nests brackets more than 256 deep");
    EXPECT_EQ(run(nested(1000000)), "error: the script nests brackets more than 256 deep");
}

// Texts that build deep structures without brackets: the parser and the evaluation would
// recurse once per operator. Each is refused before the parser sees it.
TEST_F(ScriptEngineTest, DeepExpressionsWithoutBracketsAreRefusedUnparsed)
{
    const std::string minus(300000, '-'), bangs(300000, '!');
    std::string plus = "1", assignments = "var a = 0; ";
    for (int i = 0; i < 600000; ++i) plus += "+1";
    for (int i = 0; i < 300000; ++i) assignments += "a = ";
    const std::string cases[] = {
        minus + "1",
        bangs + "true",
        plus,
        assignments + "1",
        "\"${" + minus + "1}\"",
        "1 +\n" + plus,
    };
    for (const std::string& text : cases)
        EXPECT_NE(run(text).find("the script nests expressions more than 1024 deep"), std::string::npos)
            << text.substr(0, 40);
    // What ordinary scripts hold stays well below the bound.
    EXPECT_EQ(run("var x = 1\nx = -x + 2 * -(x - 3)\n!(x == 3) ? 0 : x"), "3");
    EXPECT_EQ(run("var s = \"a\" + \"b\" + \"c\"\n\"${s}${-1}\""), "abc-1");
}

// A text the script builds and evaluates or parses meets the same bounds as the script itself.
TEST_F(ScriptEngineTest, TextsThatTheScriptEvaluatesOrParsesAreBoundedToo)
{
    const std::string brackets = "var deep = \"\"; for (var i = 0; i < 300000; ++i) { deep += \"(\" }\n";
    const std::string minus = "var m = \"\"; for (var i = 0; i < 300000; ++i) { m += \"-\" }; m += \"1\"\n";
    const struct Case {
        std::string script;
        const char* error;
    } cases[] = {
        {brackets + "eval(deep)", "the script nests brackets more than 256 deep"},
        {brackets + "parse(deep)", "the script nests brackets more than 256 deep"},
        {minus + "eval(m)", "the script nests expressions more than 1024 deep"},
    };
    for (const Case& c : cases) {
        ScriptEngine fresh;
        std::string error;
        EXPECT_FALSE(fresh.evaluate(c.script, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Evaluating and parsing as such still work, and a script can catch what they refuse.
    EXPECT_EQ(run("eval(\"1 + 2\")"), "3");
    EXPECT_EQ(run("eval(parse(\"2 * 3\"))"), "6");
    EXPECT_EQ(run("var caught = \"no\"; var d = \"\"; for (var i = 0; i < 300; ++i) { d += \"(\" }\n"
                  "try { eval(d) } catch (e) { caught = \"yes\" }; caught"),
              "yes");
}

// Under AddressSanitizer a level takes several times the stack, and the sanitizer cannot
// follow an exception thrown from more than 64 MiB down a stack: there the bound is lower.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kRecursionBound = 20000;
#else
constexpr size_t kRecursionBound = ScriptEngine::kMaxEvaluationDepth;
#endif

// Endless recursion fails with an error instead of running the stack out; the engine then
// goes on as before.
TEST(ScriptRecursionTest, EndlessRecursionFailsAndTheEngineGoesOn)
{
    ScriptEngine engine(kRecursionBound);
    auto run = [&engine](const std::string& text) {
        std::string error, value;
        return engine.evaluate(text, error, &value) ? value : "error: " + error;
    };
    const std::string bound = "the script's evaluation nests more than " + std::to_string(kRecursionBound) + " deep";
    const char* const cases[] = {
        "def f(n) { f(n + 1) }; f(0)",
        "def g(x) { x.g() }; 1.g()",
        "def e(n) { eval(\"e(1)\") }; e(0)",
        "var h = fun(self) { self(self) }; h(h)",
    };
    for (const char* text : cases) {
        EXPECT_NE(run(text).find(bound), std::string::npos) << text;
        EXPECT_EQ(run("1 + 1"), "2") << "after " << text;
    }
}

// Values that nest deeply are let go on the engine's large stack as well.
TEST(ScriptEngineTeardownTest, DeeplyNestedValuesAreLetGoWithTheEngine)
{
    std::string error;
    {
        ScriptEngine engine;
        ASSERT_TRUE(engine.evaluate("global m = Vector(); for (var i = 0; i < 10000; ++i) { var n = Vector(); "
                                    "n.push_back(m); m = n }",
                                    error))
            << error;
    }
    SUCCEED() << "the engine was destroyed";
}

TEST_F(ScriptEngineTest, DeepRecursionRunsOnTheLargeStack)
{
    // Deeper than the 8 MiB of a thread's stack would carry (a level takes 1.3 to 2.6 KiB).
    EXPECT_EQ(run("def down(n) { if (n > 0) { return down(n - 1) } return \"bottom\" }; down(10000)"), "bottom");
}

}  // namespace
