// The client-state document: the core's snapshots as XML, for the service front end and any
// other pipe client that follows the servers and devices.

#include "core/ClientStateXml.h"
#include "core/ConfigKeys.h"
#include "core/LocalApplication.h"
#include "core/Utf8Text.h"

#include <tinyxml2.h>

namespace {

// The auto-use setting that applies to a device, the widest first: all devices, the
// server, the device on its port, the device on any port, any device on the port. The
// server is named by its connection's record, not by the copy in the device record.
const char* autoUseKeyword(const LocalApplication& core, const wxString& server, const DeviceEvent& device)
{
    const std::pair<wxString, const char*> rules[] = {
        {ConfigKeys::autoShareAll(), "all"},
        {ConfigKeys::autoShareServer(server), "server"},
        {ConfigKeys::autoShareDevicePort(server, device.idProduct, device.idVendor, device.address), "devicePort"},
        {ConfigKeys::autoShareDevice(server, device.idProduct, device.idVendor), "device"},
        {ConfigKeys::autoSharePort(server, device.address), "port"},
    };
    for (const auto& [key, keyword] : rules) {
        wxString value;
        if (core.configReadString(key, value) && value == "1") return keyword;
    }
    return "not-set";
}

}  // namespace

wxString LocalApplication::getClientState()
{
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("state");
    document.InsertEndChild(root);

    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    for (const auto& [id, state] : connectionStates) {
        tinyxml2::XMLElement* server = root->InsertNewChildElement("server");
        tinyxml2::XMLElement* connection = ClientStateXml::newConnectionElement(document, state->server);
        connection->SetAttribute("ip",
                                 Utf8Text::encodeForXml(getConnectionIPAsString(state->server.connectionId)).c_str());
        server->InsertEndChild(connection);

        const wxString qualified = qualifiedServerName(state->server);
        for (const DeviceEvent& device : state->devices) {
            tinyxml2::XMLElement* element = ClientStateXml::newDeviceElement(document, device);
            auto port = state->comPortNames.find(device.address);
            if (port != state->comPortNames.end())
                element->SetAttribute("comPortName", Utf8Text::encodeForXml(port->second).c_str());
            element->SetAttribute("autoUse", autoUseKeyword(*this, qualified, device));
            server->InsertEndChild(element);
        }
    }
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return Utf8Text::decode(printer.CStr(), size_t(printer.CStrSize() - 1));
}
