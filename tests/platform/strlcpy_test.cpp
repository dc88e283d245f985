/*
 * Checks that strlcpy returns the source's full length and truncates into the buffer with a
 * terminator.
 */
#include <gtest/gtest.h>

#include <string.h>

namespace {

TEST(Strlcpy, CopiesTerminatesAndReportsTheSourceLength)
{
    char buf[5];
    EXPECT_EQ(strlcpy(buf, "abc", sizeof(buf)), 3u);
    EXPECT_STREQ(buf, "abc");
    // Eight characters into five bytes: four are copied plus the terminator, yet 8 is returned;
    // size 0 below writes nothing.
    EXPECT_EQ(strlcpy(buf, "abcdefgh", sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(strlcpy(buf, "abcd", sizeof(buf)), 4u);
    EXPECT_STREQ(buf, "abcd");
    buf[0] = 'z';
    EXPECT_EQ(strlcpy(buf, "abc", 0), 3u);
    EXPECT_EQ(buf[0], 'z');
}

}  // namespace
