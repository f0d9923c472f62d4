#pragma once

#include "connection/LookupService.h"

// Stands in for a lookup service that this build does not carry yet (multicast DNS, the
// reverse listeners): it answers to its name and says once, when first asked to look, that
// it cannot.
class UnavailableLookupService : public LookupService {
public:
    UnavailableLookupService(Application* app, const wxString& name, const wxString& description);

    void start() override { reportUnavailable(); }
    void stop() override {}
    void refresh() override {}

private:
    void reportUnavailable();
    bool reported_ = false;
};
