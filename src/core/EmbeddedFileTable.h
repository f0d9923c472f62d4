#pragma once

#include <cstddef>
#include <span>

// The files compiled into the program, as the build's resource step lays them out. Only
// getEmbeddedResource reads this table; everything else asks it by name.
struct EmbeddedFile {
    const char* name;           // exact file name, compared case-sensitively
    const unsigned char* data;  // the file's bytes, followed by one extra zero byte
    std::size_t size;           // the file's size in bytes, without the extra zero
    bool text;                  // UTF-8 text (true) or binary image (false)
};

// The embedded files in lookup order. Constant data: safe from any thread and during static
// initialisation.
std::span<const EmbeddedFile> embeddedFiles();
