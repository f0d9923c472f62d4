/*
 * Anchors Application's virtual destructor, defined out of line, in one translation unit.
 */
#include "core/Application.h"

Application::~Application() = default;
