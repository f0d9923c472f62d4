/*
 * Finds the folder of the running executable, loads a shared module from there and hands out the
 * address of one of its symbols.
 */
#include "platform/win32/ProgramModule.h"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>

namespace platform {

void* loadProgramModuleSymbol(const std::string& name, const char* symbol, std::string& error)
{
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        error = "cannot find the program's folder: " + ec.message();
        return nullptr;
    }
    const std::string path = (program.parent_path() / name).string();
    // The full path contains a slash, so dlopen consults no search path. RTLD_GLOBAL lets modules
    // loaded later bind to this one's symbols.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!module) {
        const char* why = dlerror();
        error = why ? why : ("cannot load " + path);
        return nullptr;
    }
    void* address = dlsym(module, symbol);
    if (!address) {
        error = path + " has no entry " + symbol;
        return nullptr;
    }
    return address;
}

}  // namespace platform
