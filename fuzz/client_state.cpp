// Feeds arbitrary replies to "GET CLIENT STATE" to a service front end's state follower, as
// the service's pipe would answer: the input holds two replies (split at the first NUL byte),
// read one after the other, and each attribute reader is run on the whole input too. Whatever
// the text, nothing may crash; a time the reader accepts writes back to the same time, and no
// decoding writes past what it was given.
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "control/ServiceStatePoller.h"
#include "core/ClientStateXml.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxInitialize();
    wxLog::SetActiveTarget(new fuzzsupport::QuietLog);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = std::min(input.find('\0'), input.size());
    const std::string first = input.substr(0, split);
    const std::string second = split < input.size() ? input.substr(split + 1) : first;

    ClientStateDiff diff;
    std::vector<StatePosting> postings;
    diff.next(first, postings);
    diff.next(second, postings);
    diff.next(first, postings);

    const TimeValue time = ClientStateXml::parseLocalTime(first.c_str());
    if (time >= 0 && ClientStateXml::parseLocalTime(ClientStateXml::formatLocalTime(time).c_str()) != time)
        std::abort();
    // The decoder is given exactly its room; a byte beyond it would be an overrun ASan sees.
    const size_t room = size % 17;
    std::vector<uint8_t> out(room);
    if (ClientStateXml::base64Decode(first.c_str(), out.data(), room) > room) std::abort();
    return 0;
}
