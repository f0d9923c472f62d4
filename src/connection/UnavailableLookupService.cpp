/*
 * Logs one warning per service object, however often it is started; the reported_ flag is set
 * before the warning goes out.
 */
#include "connection/UnavailableLookupService.h"

#include <wx/log.h>

UnavailableLookupService::UnavailableLookupService(Application* app, const wxString& name, const wxString& description)
    : LookupService(app, name, description)
{
}

void UnavailableLookupService::reportUnavailable()
{
    if (reported_) return;
    reported_ = true;
    wxLogWarning("%s is not available in this build", description_);
}
