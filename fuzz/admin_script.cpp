// Feeds arbitrary text to the script engine as the script of a server's administration bundle:
// the depth checks ahead of the parser, the parser, and the evaluation with its bound. Whatever
// the text, it either runs or fails with the engine's error; nothing else may happen.

#include "script/ScriptEngine.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

// Under the sanitizer an exception cannot be followed from more than 64 MiB down a stack;
// this bound stays well above what scripts nest and well below that.
constexpr std::size_t kEvaluationBound = 20000;
// Values that scripts leave accumulate in an engine; a new one now and then keeps them small.
constexpr int kRunsPerEngine = 256;
// Nor does it bound what a script holds: a few statements that double a text reach gigabytes.
// Past this many bytes held, the process's allocations fail as std::bad_alloc, which the
// engine reports as the script's error.
constexpr size_t kHeldBytesBound = 256u << 20;
std::atomic<size_t> heldBytes{0};

void* allocate(size_t size)
{
    if (size > kHeldBytesBound - std::min(heldBytes.load(), kHeldBytesBound)) return nullptr;
    void* block = std::malloc(size ? size : 1);
    if (block) heldBytes += malloc_usable_size(block);
    return block;
}

void release(void* block)
{
    if (block) heldBytes -= malloc_usable_size(block);
    std::free(block);
}

void* allocateOrThrow(size_t size)
{
    void* block = allocate(size);
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

// The plain and nothrow forms, replaced for the whole process (the shared libraries' calls
// too, so that every block goes back to the allocator that made it); ASan still sees each
// block as the malloc it is.
void* operator new(size_t size)
{
    return allocateOrThrow(size);
}
void* operator new[](size_t size)
{
    return allocateOrThrow(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void operator delete(void* block) noexcept
{
    release(block);
}
void operator delete[](void* block) noexcept
{
    release(block);
}
void operator delete(void* block, size_t) noexcept
{
    release(block);
}
void operator delete[](void* block, size_t) noexcept
{
    release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    release(block);
}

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
