#pragma once

// Written as C++14, for the same reason as AdminScriptHost.h.

class AdminScriptHost;
class ScriptEngine;

// Tells engine the toolkit's control classes and gives it the administration script's 55
// functions, in this order: the 16 base-class relations, the 18 types, then the functions,
// each in its table's order. The functions that need the run call host, which must outlive
// the engine. Throws the engine's exception when a registration fails (the caller catches it,
// as it catches the script's own failures).
void addAdminScriptBindings(ScriptEngine& engine, AdminScriptHost& host);
