// The descriptor blob a bind carries: its check, and the compatible ids its descriptors give.
// The blob comes from a server: nothing of it is read before the check has walked it.
#include <cstdio>

#include "windriver/hub/HubContext.h"

using namespace kernel;

namespace {

// Validates the descriptor blob of a bind and turns it into compatible ids for the child.
// checkDescriptorBlob walks every configuration and returns null when the blob holds together, or
// else a text naming the first fault it met. compatibleIdsFor then reads class codes and lengths
// straight from the blob with few bounds checks of its own, so it must be given only a blob that
// passed. The two share no state, and the ids are listed from the most specific to the least.
constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kConfigurationDescriptorType = 2;
constexpr uint8_t kInterfaceDescriptorType = 4;
constexpr size_t kDeviceDescriptorSize = 18;
constexpr size_t kConfigurationDescriptorSize = 9;
constexpr size_t kInterfaceDescriptorSize = 9;

// Device descriptor fields.
constexpr size_t kDeviceClass = 4, kDeviceSubClass = 5, kDeviceProtocol = 6, kNumConfigurations = 17;
// Configuration and interface descriptor fields.
constexpr size_t kTotalLength = 2, kNumInterfaces = 4;
constexpr size_t kInterfaceClass = 5, kInterfaceSubClass = 6, kInterfaceProtocol = 7;

// Formats that take fewer than three numbers leave the rest unused, which printf permits. For
// example 8, 6, 0x50 with the full format gives USB\Class_08&SubClass_06&Prot_50, well inside the
// 64 bytes.
KString classIdText(const char* format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c);
    return toKString(text);
}

void addClassIds(std::vector<KString>* ids, uint8_t deviceClass, uint8_t subClass, uint8_t protocol)
{
    // The order matters: Plug and Play prefers a match on an earlier compatible id, so the full
    // triple precedes the bare class.
    ids->push_back(classIdText("USB\\Class_%02X&SubClass_%02X&Prot_%02X", deviceClass, subClass, protocol));
    ids->push_back(classIdText("USB\\Class_%02X&SubClass_%02X", deviceClass, subClass));
    ids->push_back(classIdText("USB\\Class_%02X", deviceClass));
}

// Up to kMsCompatibleIdSize bytes of `id`, each zero-extended.
KString msIdText(const char* id)
{
    KString text;
    // The size limit is tested before the byte is read, so an id that fills its field needs no
    // terminator. The cast keeps bytes from 0x80 up from being sign-extended.
    for (size_t i = 0; i < kMsCompatibleIdSize && id[i]; ++i) text.push_back(static_cast<unsigned char>(id[i]));
    return text;
}

// The offset of the first descriptor of `type` from `from` on, walking by bLength inside
// [from, end); `end` when there is none.
size_t findDescriptor(const uint8_t* blob, size_t from, size_t end, uint8_t type)
{
    // Both header bytes must lie before `end`, and a length below 2 stops the walk, since a length
    // of 0 would never advance. A hit promises only those two bytes; callers check for the rest.
    for (size_t at = from; at + 2 <= end && blob[at] >= 2; at += blob[at]) {
        if (blob[at + 1] == type) return at;
    }
    return end;
}

}  // namespace

const char* checkDescriptorBlob(const uint8_t* blob, size_t size)
{
    if (size < kDeviceDescriptorSize) return "no room for a device descriptor";
    if (blob[0] != kDeviceDescriptorSize || blob[1] != kDeviceDescriptorType) return "no device descriptor";
    const unsigned configurations = blob[kNumConfigurations];
    if (configurations == 0) return "no configuration";
    size_t at = kDeviceDescriptorSize;
    for (unsigned n = 0; n < configurations; ++n) {
        // `at` starts at 18 and later moves only to an `end` already checked against `size`, so
        // this subtraction cannot wrap.
        if (size - at < kConfigurationDescriptorSize) return "configuration past the end";
        if (blob[at] < kConfigurationDescriptorSize || blob[at + 1] != kConfigurationDescriptorType) {
            return "bad configuration descriptor";
        }
        const size_t total = readU16(blob + at + kTotalLength);
        if (total < blob[at]) return "wTotalLength shorter than its descriptor";
        // With 50 bytes and `at` at 18, a total of 32 is accepted and 33 is refused.
        if (total > size - at) return "wTotalLength past the end";
        const size_t end = at + total;
        // Each descriptor must fit in what is left, so the walk lands exactly on `end`; one stray
        // byte at the tail is refused.
        for (size_t d = at; d < end; d += blob[d]) {
            if (end - d < 2 || blob[d] < 2) return "descriptor of length 0 or 1";
            if (blob[d] > end - d) return "descriptor past wTotalLength";
        }
        at = end;
    }
    return nullptr;
}

std::vector<KString> compatibleIdsFor(const uint8_t* blob, size_t size, const CHILD_DESCRIPTION& description)
{
    std::vector<KString> ids;
    const uint8_t deviceClass = blob[kDeviceClass];
    const uint8_t subClass = blob[kDeviceSubClass];
    const uint8_t protocol = blob[kDeviceProtocol];
    const unsigned configurations = blob[kNumConfigurations];

    const size_t configuration = findDescriptor(blob, kDeviceDescriptorSize, size, kConfigurationDescriptorType);
    // A failed search returns `size`, which makes the difference 0 and the interface count 0.
    const bool haveConfiguration = size - configuration >= kConfigurationDescriptorSize;
    const unsigned interfaces = haveConfiguration ? blob[configuration + kNumInterfaces] : 0;
    const bool interfaceAssociation = deviceClass == 0xEF && subClass == 0x02 && protocol == 0x01;

    // A composite device: class 0 or the EF/02/01 triple of interface association, one
    // configuration, two or more interfaces. The ids are the same for both forms.
    if ((deviceClass == 0 || interfaceAssociation) && configurations == 1 && interfaces >= 2) {
        ids.push_back(u"USB\\DevClass_00&SubClass_00&Prot_00");
        ids.push_back(u"USB\\DevClass_00&SubClass_00");
        ids.push_back(u"USB\\DevClass_00");
        ids.push_back(u"USB\\COMPOSITE");
        return ids;
    }
    // An interface count of 1 implies that a configuration was found, so the reads at
    // `configuration` below are in range.
    if (configurations == 1 && interfaces == 1) {
        if (description.msCompatibleId[0]) {
            KString id = u"USB\\MS_COMP_" + msIdText(description.msCompatibleId);
            if (description.msSubCompatibleId[0]) id += u"&MS_SUBCOMP_" + msIdText(description.msSubCompatibleId);
            ids.push_back(id);
        }
        const size_t end = configuration + readU16(blob + configuration + kTotalLength);
        const size_t interface = findDescriptor(blob, configuration + blob[configuration], end, kInterfaceDescriptorType);
        if (end - interface >= kInterfaceDescriptorSize && blob[interface] >= kInterfaceDescriptorSize) {
            addClassIds(&ids, blob[interface + kInterfaceClass], blob[interface + kInterfaceSubClass],
                        blob[interface + kInterfaceProtocol]);
            return ids;
        }
        // A configuration without an interface descriptor: the device's class stands in.
    }
    addClassIds(&ids, deviceClass, subClass, protocol);
    return ids;
}
