#pragma once

#include <wx/debug.h>
#include <wx/string.h>
#include <mutex>
#include <vector>

// Collects the messages of failed assertions while it is installed (one at a time), and
// puts the previous handler back when it goes.
class AssertCapture {
public:
    AssertCapture() : previous_(wxSetAssertHandler(&AssertCapture::onAssert)) { active() = this; }
    ~AssertCapture()
    {
        wxSetAssertHandler(previous_);
        active() = nullptr;
    }
    AssertCapture(const AssertCapture&) = delete;
    AssertCapture& operator=(const AssertCapture&) = delete;

    std::vector<wxString> messages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    size_t count(const wxString& message) const
    {
        size_t n = 0;
        for (const wxString& m : messages())
            if (m == message) ++n;
        return n;
    }

private:
    static AssertCapture*& active()
    {
        static AssertCapture* capture = nullptr;
        return capture;
    }
    static void onAssert(const wxString&, int, const wxString&, const wxString&, const wxString& message)
    {
        if (AssertCapture* capture = active()) {
            std::lock_guard<std::mutex> lock(capture->mutex_);
            capture->messages_.push_back(message);
        }
    }

    wxAssertHandler_t previous_;
    mutable std::mutex mutex_;
    std::vector<wxString> messages_;
};
