/*
 * Resolves a routine name to a function pointer. The one name it knows leads to a query that lays
 * the current process's image name out in the caller's buffer, text right behind its header.
 */
#include "platform/kernel/SystemRoutines.h"

#include <cstring>

#include "platform/kernel/FileObject.h"

namespace kernel {

namespace {

NtStatus queryInformationProcess(void* process, ProcessInformationClass infoClass, void* buffer,
                                 uint32_t bufferLength, uint32_t* returnLength)
{
    if (returnLength) *returnLength = 0;
    if (process != kCurrentProcessHandle || infoClass != ProcessInformationClass::ImageFileName) {
        return kStatusInvalidParameter;
    }
    const ProcessIdentity* current = currentProcess();
    if (!current) return kStatusUnsuccessful;
    size_t textBytes = current->imageName.size() * sizeof(char16_t);
    // Both 16-bit byte counts must fit, the larger including the NUL: 0xFFFC + 2 = 0xFFFE. A
    // longer name is cut to 32766 characters.
    if (textBytes > 0xFFFC) textBytes = 0xFFFC;
    uint32_t needed = static_cast<uint32_t>(sizeof(CountedString) + textBytes + sizeof(char16_t));
    if (returnLength) *returnLength = needed;
    // The size is already stored, so a caller may pass a null buffer first to learn it.
    if (!buffer || bufferLength < needed) return kStatusInfoLengthMismatch;
    auto* header = static_cast<CountedString*>(buffer);
    auto* text = reinterpret_cast<char16_t*>(header + 1);
    std::memcpy(text, current->imageName.data(), textBytes);
    text[textBytes / sizeof(char16_t)] = 0;
    header->length = static_cast<uint16_t>(textBytes);
    header->maximumLength = static_cast<uint16_t>(textBytes + sizeof(char16_t));
    header->buffer = text;
    return kStatusSuccess;
}

}  // namespace

void* systemRoutineAddress(const KString& name)
{
    if (name == u"ZwQueryInformationProcess") {
        return reinterpret_cast<void*>(&queryInformationProcess);
    }
    return nullptr;
}

}  // namespace kernel
