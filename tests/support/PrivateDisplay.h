#pragma once

#include "support/ProcessRunner.h"

#include <memory>
#include <string>

namespace qotest {

// An X server of a test's own (Xvfb), for a test whose windows, menus, grabs or keys must not
// meet those of the tests that share the suite's display. The destructor stops it.
class PrivateDisplay {
public:
    PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    static bool available();  // Xvfb is installed
    bool ready() const { return !name_.empty(); }
    const std::string& name() const { return name_; }  // ":N", empty when the server did not start
    std::string error() const;                          // what the server printed, when it did not start

    // A graphical test program opens its display before any test runs. A test that needs a
    // display of its own calls this first. In the program the suite started, it runs the same
    // test again in a child of the program on a private display, reports the child's failures
    // as its own and returns false: the test then ends. In that child it returns true, and the
    // test goes on. Without Xvfb the test goes on where it is.
    static bool runningAlone();

private:
    std::unique_ptr<BackgroundProcess> server_;
    std::string name_;
};

}  // namespace qotest
