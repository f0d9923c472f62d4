#pragma once

#include <string>

// Loading a module that ships beside the program, as a program loads its own library from
// its own folder.
namespace platform {

// Loads the module `name` from the folder of the running program (never from a search path)
// and returns the address of its exported `symbol`; null with `error` set when the module
// cannot be found or loaded, or lacks the symbol. A loaded module stays loaded for the
// life of the process.
void* loadProgramModuleSymbol(const std::string& name, const char* symbol, std::string& error);

}  // namespace platform
