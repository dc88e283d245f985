#include <gtest/gtest.h>

#include "process.h"

namespace {

// Once the exit-time destructor has destroyed the wrapper's lock, open and
// close refuse to run unserialised.
TEST(AfterExit, OpenAndCloseRefuseWithoutTheLock)
{
    ProcessResult r = run_process({OPEN_AFTER_EXIT_BINARY});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "open -22, close -22\n");
    EXPECT_EQ(r.err, "E/Quillet: wrapper lock unavailable: Invalid argument\n"
                     "E/Quillet: wrapper lock unavailable: Invalid argument\n");
}

}  // namespace
