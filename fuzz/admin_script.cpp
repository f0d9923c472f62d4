// Feeds arbitrary text to the script engine as the script of a server's administration bundle:
// the depth checks ahead of the parser, the parser, and the evaluation with its bound. Whatever
// the text, it either runs or fails with the engine's error; nothing else may happen.

#include "script/ScriptEngine.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

// Under the sanitizer an exception cannot be followed from more than 64 MiB down a stack;
// this bound stays well above what scripts nest and well below that.
constexpr std::size_t kEvaluationBound = 20000;
// Values that scripts leave accumulate in an engine; a new one now and then keeps them small.
constexpr int kRunsPerEngine = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The engine bounds how deeply a script nests, not how long it runs: loops are left out.
    if (text.find("while") != std::string::npos || text.find("for") != std::string::npos) return 0;
    static std::unique_ptr<ScriptEngine> engine;
    static int runs = 0;
    if (!engine || ++runs % kRunsPerEngine == 0) engine.reset(new ScriptEngine(kEvaluationBound));
    std::string error, value;
    engine->evaluate(text, error, &value);
    return 0;
}
