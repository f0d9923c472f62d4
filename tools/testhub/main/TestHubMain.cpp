/*
 * Passes the command line to runTestHub, whose result becomes the exit code.
 */
#include "TestHubProgram.h"

int main(int argc, char** argv)
{
    return testhub::runTestHub(argc, argv);
}
