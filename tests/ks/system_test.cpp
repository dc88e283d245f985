#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "capture.h"
#include "kiptor_system.h"
#include "ks_test_util.h"

namespace {

TEST(KiptorLogMsg, OnlyTheErrorLevelReachesTheLog)
{
    FdCapture log(2);
    kiptor_log_msg(KIPTOR_MSG_INFO, "f", 1, "hidden %d", 1);
    kiptor_log_msg(7, "f", 1, "hidden too");
    kiptor_log_msg(KIPTOR_MSG_ERROR, "some_function", 42, "value %d of %s", 3, "x");
    EXPECT_EQ(log.text(), "E/kiptor: ERROR: function: some_function:42 value 3 of x\n");
}

TEST(KiptorLogMsg, CutsTheMessageTo1023Characters)
{
    std::string long_text(1500, 'm');
    FdCapture log(2);
    kiptor_log_msg(KIPTOR_MSG_ERROR, "f", 7, "%s", long_text.c_str());
    EXPECT_EQ(log.text(), "E/kiptor: ERROR: function: f:7 " + std::string(1023, 'm') + "\n");
}

TEST(KiptorRealAssert, ReturnsWhenTheConditionHolds)
{
    FdCapture out(1), log(2);
    kiptor_real_assert(1, "x", "ks/kiptor", 1, "main");
    kiptor_real_assert(0x100, "x", "ks/kiptor", 1, "main");  // any non-zero value holds
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(log.text(), "");
}

// Standard output is made unbuffered and joined to standard error so that the
// death test sees both channels in the order they were written.
void fail_check_on_joined_output()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    kiptor_real_assert(0, "oem_data_buf != NULL", "ks/kiptor", 169, "main");
}

TEST(KiptorRealAssertDeathTest, PrintsFatalLogsOneLineAndExitsWithOne)
{
    EXPECT_EXIT(fail_check_on_joined_output(), ::testing::ExitedWithCode(1),
                ::testing::Eq("fatal oem_data_buf != NULL\n"
                              "E/kiptor: ERROR: function: kiptor_real_assert:96 assertion failed "
                              "\"oem_data_buf != NULL\" file \"ks/kiptor\" line 169 function main\n"));
}

TEST(KiptorRealAssertDeathTest, RunsNoExitHandlers)
{
    EXPECT_EXIT(
        {
            atexit([] { fputs("exit handler ran\n", stderr); });
            kiptor_real_assert(0, "c", "ks/kiptor", 1, "main");
        },
        ::testing::ExitedWithCode(1), ::testing::Not(::testing::HasSubstr("exit handler ran")));
}

// errno is the reason after the record is logged: what the caller decides on.
TEST(OpenFile, EmptyOrNoPathIsNotFound)
{
    FdCapture log(2);
    errno = 0;
    EXPECT_EQ(open_file("", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(open_file(nullptr, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(log.text(), "E/kiptor: File not found\nE/kiptor: File not found\n");
}

TEST(OpenFile, MissingPathLogsErrnoAndItsText)
{
    Folder dir;
    FdCapture log(2);
    EXPECT_EQ(open_file("/nonexistent-dir/x", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(open_file(dir.path().c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(log.text(), "E/kiptor: Unable to open input file /nonexistent-dir/x.  Error 2: No "
                          "such file or directory\n"
                          "E/kiptor: Unable to open input file " + dir.path() +
                              ".  Error 21: Is a directory\n");
}

TEST(OpenFile, CreatesWithMode700LessTheMask)
{
    TempPath file;
    mode_t old_mask = umask(0200);
    int fd = open_file(file.path().c_str(), O_RDWR | O_CREAT);
    umask(old_mask);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0500u);
    EXPECT_EQ(close_file(fd), 0);
}

TEST(CloseFile, ReportsABadDescriptor)
{
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(close_file(fd), 0);
    fd = 1000;
    ASSERT_EQ(fcntl(fd, F_GETFD), -1);
    FdCapture log(2);
    EXPECT_EQ(close_file(fd), 1);
    EXPECT_EQ(log.text(), "E/kiptor: Unable to close fd: " + std::to_string(fd) +
                              ": System error code Bad file descriptor\n");
}

}  // namespace
