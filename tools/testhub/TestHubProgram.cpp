#include "TestHubProgram.h"

namespace testhub {

int runTestHub(int, char**)
{
    return 0;
}

}  // namespace testhub
