#include "core/ThreadEventBindings.h"

#include "core/ThreadEventBus.h"

#include <wx/debug.h>
#include <algorithm>

ThreadEventBindings::~ThreadEventBindings()
{
    unbindAll();
}

wxEvtHandler* ThreadEventBindings::busObject()
{
    wxEvtHandler* bus = ThreadEventBus::target();
    if (bus == nullptr) wxFAIL_MSG("need an object to bind thread events on");
    return bus;
}

void ThreadEventBindings::remove(const Binding& binding)
{
    // Bindings die with their bus object: once the application object is gone (or another
    // one has taken its place) there is nothing left to remove.
    if (ThreadEventBus::target() == binding.bus) binding.unbind(binding.bus);
}

void ThreadEventBindings::unbind(int id)
{
    auto first = std::stable_partition(bindings_.begin(), bindings_.end(),
                                       [id](const Binding& binding) { return binding.id != id; });
    std::for_each(first, bindings_.end(), remove);
    bindings_.erase(first, bindings_.end());
}

void ThreadEventBindings::unbindAll()
{
    std::for_each(bindings_.rbegin(), bindings_.rend(), remove);
    bindings_.clear();
}
