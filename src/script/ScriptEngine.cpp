#include "script/ScriptEngine.h"

#include "script/LargeStack.h"

#include <chaiscript/chaiscript.hpp>
#include <chaiscript/chaiscript_stdlib.hpp>

#include <algorithm>
#include <functional>

namespace {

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

}  // namespace

struct ScriptEngine::Impl {
    Impl() : chai(chaiscript::Std_Lib::library())
    {
        chaiscript::ChaiScript::State state = chai.get_state();
        for (const char* name : kLoaders) {
            eraseNamed(state.engine_state.m_functions, name);
            eraseNamed(state.engine_state.m_function_objects, name);
            eraseNamed(state.engine_state.m_boxed_functions, name);
        }
        chai.set_state(state);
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
                const chaiscript::Boxed_Value function = chai.eval(name, chaiscript::Exception_Handler(), "__EVAL__");
                chai.boxed_cast<std::function<Signature>>(function)(args...);
            },
            error);
    }

    chaiscript::ChaiScript chai;
    LargeStack stack;
};

ScriptEngine::ScriptEngine() : impl_(new Impl) {}

ScriptEngine::~ScriptEngine() = default;

bool ScriptEngine::evaluate(const std::string& text, std::string& error, std::string* value)
{
    if (nesting(text) > kMaxNesting) {
        error = "the script nests brackets more than " + std::to_string(kMaxNesting) + " deep";
        return false;
    }
    chaiscript::ChaiScript& chai = impl_->chai;
    return impl_->guarded(
        [&] {
            const chaiscript::Boxed_Value result = chai.eval(text, chaiscript::Exception_Handler(), "__EVAL__");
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

std::size_t ScriptEngine::nesting(const std::string& text)
{
    std::size_t depth = 0, deepest = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            i = text.find('\n', i);
            if (i == std::string::npos) break;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            i = text.find("*/", i + 2);
            if (i == std::string::npos) break;
            ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

chaiscript::ChaiScript& ScriptEngine::chai()
{
    return impl_->chai;
}
