/*
 * Checks the host replacement for the Android log call: each record goes to standard error as the
 * priority letter, a slash, the tag, a colon and a space, then the text.
 */
#include <gtest/gtest.h>

#include <log/log.h>

#include <string>

#include "capture.h"

namespace {

TEST(HostLog, PriorityLetters)
{
    const struct {
        int prio;
        const char *line;
    } cases[] = {{ANDROID_LOG_VERBOSE, "V/t: m\n"}, {ANDROID_LOG_DEBUG, "D/t: m\n"},
                 {ANDROID_LOG_INFO, "I/t: m\n"},    {ANDROID_LOG_WARN, "W/t: m\n"},
                 {ANDROID_LOG_ERROR, "E/t: m\n"},   {ANDROID_LOG_FATAL, "F/t: m\n"}};
    // A fresh capture for each priority checks every line on its own.
    for (const auto &c : cases) {
        FdCapture log(2);
        __android_log_print(c.prio, "t", "m");
        EXPECT_EQ(log.text(), c.line) << c.prio;
    }
}

TEST(HostLog, DropsOneTrailingNewlineAndPrefixesEveryLine)
{
    FdCapture log(2);
    __android_log_print(ANDROID_LOG_ERROR, "kiptor", "one\n");
    // Only one trailing newline is dropped, so "two\n\n" leaves an empty prefixed line; an
    // embedded newline starts a new line with the same prefix.
    __android_log_print(ANDROID_LOG_ERROR, "kiptor", "two\n\n");
    __android_log_print(ANDROID_LOG_DEBUG, "Quillet", "a\nb %d", 3);
    EXPECT_EQ(log.text(), "E/kiptor: one\n"
                          "E/kiptor: two\nE/kiptor: \n"
                          "D/Quillet: a\nD/Quillet: b 3\n");
}

TEST(HostLog, KeepsLongRecordsWhole)
{
    std::string text(4096, 'x');
    FdCapture log(2);
    // All 4096 characters come through, unlike kiptor_log_msg's cap of 1023.
    __android_log_print(ANDROID_LOG_INFO, "t", "%s", text.c_str());
    EXPECT_EQ(log.text(), "I/t: " + text + "\n");
}

}  // namespace
