// Feeds arbitrary bytes to what an administration run does with a server's bundle and replies:
// decryption, the layout check and the layout's XML, the reply block's check, the function
// name check and the call into a fixed script. Whatever the bytes, nothing but the script's
// own (caught) failures may happen.

#include "admin/AdminCipher.h"
#include "admin/AdminLayout.h"
#include "admin/RemoteExecBlock.h"
#include "admin/ServerAdminController.h"
#include "script/ScriptEngine.h"

#include <wx/init.h>
#include <wx/log.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// A bundle script's reply functions, as servers' scripts write them.
const char* const kScript =
    "global seen = 0\n"
    "def onConfig(data) { var t = data.size(); seen = seen + t }\n"
    "def onStatus(data, extra) { if (data == extra) { seen = 0 } else { seen = seen + 1 } }\n"
    "def onSplit(data) { var parts = []; var s = data; while (s.find(\",\") != -1) { var i = s.find(\",\"); "
    "parts.push_back(s.substr(0, i)); s = s.substr(i + 1, -1) }; seen = parts.size() }\n";

// The names a reply may not call, as the client takes them: the engine's before the script ran.
std::set<std::string>& hostNames()
{
    static std::set<std::string> names;
    return names;
}

ScriptEngine& engine()
{
    static ScriptEngine* engine = [] {
        auto* e = new ScriptEngine;
        hostNames() = e->names();
        std::string error;
        if (!e->evaluate(kScript, error)) std::abort();
        return e;
    }();
    return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static wxInitializer framework;
    std::vector<uint8_t> plain;
    if (!AdminCipher::decrypt(data, size, "fuzz password", plain)) std::abort();
    if (plain.size() != size) std::abort();

    // As a bundle: the check, then the layout read and checked as the run does before the
    // resource loader sees it.
    if (ServerAdminController::looksLikeLayout(plain.data(), plain.size())) {
        wxLogNull quiet;
        wxString reason;
        AdminLayout::release(
            AdminLayout::read(wxString::FromUTF8(reinterpret_cast<const char*>(plain.data()), plain.size()), &reason));
    }

    // As a reply: the block check, the name check, the call.
    RemoteExecBlock block;
    if (!RemoteExecBlock::decode(plain.data(), plain.size(), block) || !RemoteExecBlock::isFunctionName(block.text2))
        return 0;
    ScriptEngine& script = engine();
    if (hostNames().count(block.text2) != 0) return 0;
    std::string error;
    if (block.text3.empty())
        script.call(block.text2, block.text1, error);
    else
        script.call(block.text2, block.text1, block.text3, error);
    return 0;
}
