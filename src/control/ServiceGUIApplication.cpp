#include "control/ServiceGUIApplication.h"

#include <cstdlib>

ServiceGUIApplication::ServiceGUIApplication() = default;

ServiceGUIApplication::~ServiceGUIApplication() = default;

bool ServiceGUIApplication::OnInit()
{
    // The front end's windows and its state polling are not built yet: nothing to show.
    return false;
}

void ServiceGUIApplication::onQueryEndSession(wxCloseEvent&)
{
    std::exit(0);
}
