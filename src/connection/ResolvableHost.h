#pragma once

#include <string>

// The name to resolve for a host as lookups and settings write it: an IPv6 address given with
// a port is kept in square brackets ("[fe80::1]" of "[fe80::1]:7575"), which the resolver
// does not take; without them it is the address itself. Any other host is unchanged.
inline std::string resolvableHost(const std::string& host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}
