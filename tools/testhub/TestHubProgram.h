#pragma once

namespace testhub {

// The testhub program: reads its command line, runs the server until its script, its
// session count or its deadline ends it, and returns the exit status.
int runTestHub(int argc, char** argv);

}  // namespace testhub
