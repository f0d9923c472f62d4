#pragma once

#include <map>
#include <optional>
#include <string>

#include "HubMessage.h"
#include "ServerModel.h"

namespace testhub {

// Builds the message of a script's send step from its fields, starting from what the server
// would send by default. Every type takes addr=N (header address), hex=HEX (the payload as
// given) and plen=N (the header's payloadLength field only: larger than the payload makes
// it lie). Per type:
//   LOGIN_ACK       version name serial major minor revision remote-admin hostname
//                   interface uasp length (payloadLength; fields beyond it are left out)
//   DEVICE_EVENT    addr (a device of the model, or a new one) state vid pid vendor product
//                   nickname serial bound=self|none|other length
//   DEVICE_BIND     addr result (1: the full record of the model's device)
//   DEVICE_UNBIND, PORT_POWER_ACK   addr result
//   SERVER_NOTICE, LIST_REVERSE_CLIENTS_ACK, LIST_IGNORED_DEVICES_ACK   text
//   SERVER_MESSAGE  text;  SERVER_CONFIG_CHANGED  name text length
//   GET_TIME_IN_USE_ACK   addr time
//   any other type  length (zero payload of that size)
// sessionUuid stands for bound=self. Returns nothing with error filled on a bad field.
std::optional<HubMessage> buildScriptedMessage(uint8_t type, const std::map<std::string, std::string>& fields,
                                               const ServerModel& model, const SessionUuid& sessionUuid,
                                               std::string& error);

}  // namespace testhub
