/*
 * Turns the system's list of interface addresses into one record per interface name, gathering the
 * IPv4 addresses of repeated names in that record.
 */
#include "platform/win32/NetworkAdapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace platform {

bool listNetworkAdapters(std::vector<NetworkAdapter>* adapters)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    // Cleared only once the list has been read, so a failure leaves the caller's vector as it was.
    adapters->clear();
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) continue;
        // Looked up afresh for each entry, because a push_back may move the records and leave an
        // earlier pointer dangling.
        NetworkAdapter* adapter = nullptr;
        for (auto& known : *adapters)
            if (known.name == a->ifa_name) adapter = &known;
        if (adapter == nullptr) {
            adapters->push_back(NetworkAdapter{});
            adapter = &adapters->back();
            adapter->name = a->ifa_name;
            adapter->operational = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
            // The tunnel daemon names its interface "teredo".
            adapter->teredoTunnel = std::strncmp(a->ifa_name, "teredo", 6) == 0;
            // An address label ("eth0:1") belongs to its interface.
            const std::string interfaceName = adapter->name.substr(0, adapter->name.find(':'));
            // "eth0:1" is looked up as "eth0"; a name without a colon stays whole.
            adapter->index = if_nametoindex(interfaceName.c_str());
        }
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, a->ifa_addr, sizeof sin);
            adapter->ipv4.push_back(sin.sin_addr.s_addr);
        }
    }
    freeifaddrs(list);
    return true;
}

}  // namespace platform
