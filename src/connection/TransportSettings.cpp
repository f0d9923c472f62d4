/*
 * Copies the compression limit and the two TLS file settings out of the configuration; both
 * timeouts keep the defaults of the struct.
 */
#include "connection/TransportSettings.h"

#include "core/Application.h"
#include "core/ConfigKeys.h"

TransportSettings readTransportSettings(const Application& app)
{
    TransportSettings settings;
    settings.compressionLimit = static_cast<int32_t>(configValue(app, ConfigKeys::CompressionLimit));
    settings.sslClientCert = configValue(app, ConfigKeys::SSLClientCert);
    settings.sslCAFile = configValue(app, ConfigKeys::SSLCAFile);
    return settings;
}
