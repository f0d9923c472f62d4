#pragma once

#include <wx/object.h>

// Asks the program to exit.
class AppExitRequestPayload : public wxObject {
public:
    AppExitRequestPayload() = default;

    bool askConfirmation = false;  // when set and devices are in use, the user is asked first
};
