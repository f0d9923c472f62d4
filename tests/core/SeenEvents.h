#pragma once

// Keeps a copy of every event of the given ids that reaches it. Bind it after the core has
// started: it then sees each event before the core does, and passes it on unless told to
// keep it from the core.

#include "core/ThreadEventBindings.h"
#include "core/ThreadEventBus.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace coretest {

class SeenEvents {
public:
    explicit SeenEvents(std::vector<int> ids, bool passOn = true) : passOn_(passOn)
    {
        for (int id : ids) bindings_.bind(id, &SeenEvents::onEvent, this);
    }

    size_t count(int id) const
    {
        size_t n = 0;
        for (const auto& e : events_) n += e->GetId() == id;
        return n;
    }
    size_t size() const { return events_.size(); }
    std::vector<int> ids() const
    {
        std::vector<int> out;
        for (const auto& e : events_) out.push_back(e->GetId());
        return out;
    }
    // The payload of the n-th event of this id.
    template <class T>
    T payload(int id, size_t n = 0) const
    {
        T out;
        for (const auto& e : events_)
            if (e->GetId() == id && n-- == 0) {
                EXPECT_TRUE(ThreadEventBus::takePayload(*e, out)) << "event " << id;
                return out;
            }
        ADD_FAILURE() << "no event " << id;
        return out;
    }
    wxString text(int id, size_t n = 0) const
    {
        for (const auto& e : events_)
            if (e->GetId() == id && n-- == 0) return e->GetString();
        ADD_FAILURE() << "no event " << id;
        return {};
    }
    void clear() { events_.clear(); }

private:
    void onEvent(wxThreadEvent& event)
    {
        if (passOn_) event.Skip();
        events_.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
    }
    bool passOn_;
    std::vector<std::unique_ptr<wxThreadEvent>> events_;
    ThreadEventBindings bindings_;
};

}  // namespace coretest
