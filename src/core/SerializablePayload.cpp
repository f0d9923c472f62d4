/*
 * Defines the destructor shared by the payloads that travel as XML.
 */
#include "core/SerializablePayload.h"

SerializablePayload::~SerializablePayload() = default;
