#pragma once

// The Windows service "qoclient": the service main that the dispatcher runs.
void serviceMain();
