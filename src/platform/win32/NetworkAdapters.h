#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The machine's network adapters and their unicast addresses, as the multicast lookup needs
// them to choose the interfaces it queries on.
namespace platform {

struct NetworkAdapter {
    std::string name;
    bool operational = false;    // up and running
    bool teredoTunnel = false;   // an IPv6-over-UDP tunnel, never queried
    std::vector<uint32_t> ipv4;  // unicast IPv4 addresses, network byte order
    uint32_t index = 0;          // the interface's number, the scope of its link-local addresses; 0 unknown
};

// Every adapter with its IPv4 unicast addresses, in the system's order; false when the list
// cannot be read.
bool listNetworkAdapters(std::vector<NetworkAdapter>* adapters);

}  // namespace platform
