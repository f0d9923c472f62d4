#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The archive of the self-extracting driver package (see SelfExtractor.cpp).
namespace package {

struct ArchiveFile {
    std::string name;  // a plain file name
    uint32_t mode = 0644;
    std::string data;
};

// The stub's bytes followed by the archive of `files`.
std::string buildArchive(const std::string& stub, const std::vector<ArchiveFile>& files);

// Reads the archive at the end of `image`. False with *why for a missing, cut or bad one.
bool readArchive(const std::string& image, std::vector<ArchiveFile>* files, std::string* why);

// Extracts the archive of the program at `imagePath` into the folder `target`, which it makes
// (its parents too, when missing): 0, or a Windows error with *why. A folder that exists
// already is refused with 183 (ERROR_ALREADY_EXISTS).
uint32_t extractSelf(const std::string& imagePath, const std::string& target, std::string* why);

}  // namespace package
