#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The read-only device setup queries that user mode walks the device tree with (the
// configuration manager's device-node and device-interface properties). They change
// nothing, so any caller may ask. Arguments as devctl passes them, "setup" first:
//   setup interface-device PATH       the instance path of the node that exposes the interface
//                                     (PATH as user mode opens it, "\\?\...")
//   setup node INSTANCE               "Parent\t<path>" (empty for a root-enumerated node),
//                                     "Address\t<n>" when the node has one, "HardwareIds\t<a;b>"
// Each answers 0 or a WinError: kErrorDevNotExist for an unknown node or interface. (A node's
// hardware key is read with "setup device-key".)

// Whether `arguments` is one of these queries.
bool isSetupQuery(const std::vector<std::string>& arguments);
uint32_t runSetupQuery(const std::vector<std::string>& arguments, std::string* output);
