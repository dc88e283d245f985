#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "loop_device.h"
#include "process.h"

namespace {

using ::testing::HasSubstr;

TEST(QuilletService, RunsCleanAndShowsBothDirections)
{
    ProcessResult r = run_process({QUILLET_SERVICE});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("module \"camera\": Marlo Quillet, by The Halvane Project, api 1\n"));
    EXPECT_THAT(r.out, HasSubstr("2 cameras\n"));
    EXPECT_THAT(r.out, HasSubstr("    scene-mode-values        auto\n"));
    EXPECT_THAT(r.out, HasSubstr("    power-mode               Low_Power\n"));
    EXPECT_THAT(r.out, HasSubstr("    scene-mode               hdr\n"));
    EXPECT_THAT(r.out, HasSubstr("\nall cameras handled\n"));
    EXPECT_THAT(r.err, HasSubstr("D/Quillet: Fixup: Hdr enabled\n"));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("E/")));
}

// Loop devices whose backing file lies under dir.
int devices_backed_under(const std::string &dir)
{
    int count = 0;
    DIR *sys = opendir("/sys/block");
    if (sys == nullptr)
        return 0;
    while (dirent *entry = readdir(sys)) {
        std::ifstream backing(std::string("/sys/block/") + entry->d_name + "/loop/backing_file");
        std::string path;
        if (std::getline(backing, path) && path.compare(0, dir.size() + 1, dir + "/") == 0)
            ++count;
    }
    closedir(sys);
    return count;
}

// The demo's scratch folder goes under a TMPDIR of this test's own, so only
// the devices of this run are counted, whatever else runs beside it. The
// kernel may take a moment to detach a device once its last user is gone.
TEST(KiptorDemo, RunsCleanTwiceAndLeavesNoLoopDevice)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    char parent[] = "/tmp/kiptor-demo-test.XXXXXX";
    ASSERT_NE(mkdtemp(parent), nullptr);
    for (int run = 0; run < 2; ++run) {
        ProcessResult r = run_process({"/bin/bash", KIPTOR_DEMO},
                                      {"BUILD_DIR=" KQ_BUILD_DIR, std::string("TMPDIR=") + parent});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("\nround trip verified\n"));
        int left = devices_backed_under(parent);
        for (int wait = 0; left != 0 && wait < 100; ++wait) {
            usleep(100 * 1000);
            left = devices_backed_under(parent);
        }
        EXPECT_EQ(left, 0);
    }
    EXPECT_EQ(rmdir(parent), 0) << "the demo left files behind";
}

}  // namespace
