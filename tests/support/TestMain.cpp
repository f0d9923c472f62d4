#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
    // Tests write to sockets whose peers may be gone; that is a result to check, not a death.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
