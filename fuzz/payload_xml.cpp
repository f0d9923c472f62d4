// Feeds arbitrary text to the XML reader of every payload class, as the pipe command that
// rebuilds a payload from a front end's text would. Whatever it reads, a payload that was
// read must write a text that reads back to the same payload.

#include "core/AddressConnIdStringPayload.h"
#include "core/ConnectionLatencyStatisticPayload.h"
#include "core/HostPortPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/PayloadXmlReader.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/ToggleLumacastPayload.h"

#include <wx/string.h>
#include <cstdint>
#include <cstdlib>

namespace {

template <class T>
void readAndRewrite(const wxString& text)
{
    T payload;
    if (!payload.fromXml(text)) return;
    // Twice through the writer: the second text must be a fixed point (the first may still
    // lose what the parser normalises, such as carriage returns).
    const wxString first = payload.toXml(1);
    T again;
    if (!again.fromXml(first)) std::abort();
    const wxString second = again.toXml(1);
    T third;
    if (!third.fromXml(second) || third.toXml(1) != second) std::abort();
}

void readAll(const wxString& text)
{
    PayloadXmlReader reader;
    if (reader.parse(text)) {
        (void)reader.elementName();
        (void)reader.int32("eventId");
    }
    readAndRewrite<AddressConnIdStringPayload>(text);
    readAndRewrite<ConnectionLatencyStatisticPayload>(text);
    readAndRewrite<HostPortPayload>(text);
    readAndRewrite<IgnoreDevicePayload>(text);
    readAndRewrite<QualifiedAddressPayload>(text);
    readAndRewrite<RenameServerPayload>(text);
    readAndRewrite<ReversePayload>(text);
    readAndRewrite<SetDeviceNicknamePayload>(text);
    readAndRewrite<StringPayload>(text);
    readAndRewrite<ToggleAutoUsePayload>(text);
    readAndRewrite<ToggleLumacastPayload>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    // The pipe hands over UTF-8; bytes that are not UTF-8 still reach the reader as text.
    wxString text = wxString::FromUTF8(bytes, size);
    if (text.empty() && size > 0) text = wxString(bytes, wxConvISO8859_1, size);
    readAll(text);
    return 0;
}
