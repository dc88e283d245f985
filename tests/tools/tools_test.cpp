#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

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

// Loop devices whose backing file the demo made.
int demo_devices_attached()
{
    int count = 0;
    DIR *dir = opendir("/sys/block");
    if (dir == nullptr)
        return 0;
    while (dirent *entry = readdir(dir)) {
        std::ifstream backing(std::string("/sys/block/") + entry->d_name + "/loop/backing_file");
        std::string path;
        if (std::getline(backing, path) && path.find("kiptor-demo") != std::string::npos)
            ++count;
    }
    closedir(dir);
    return count;
}

TEST(KiptorDemo, RunsCleanTwiceAndLeavesNoLoopDevice)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    for (int run = 0; run < 2; ++run) {
        ProcessResult r = run_process({"/bin/bash", KIPTOR_DEMO}, {"BUILD_DIR=" KQ_BUILD_DIR});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("\nround trip verified\n"));
        EXPECT_EQ(demo_devices_attached(), 0);
    }
}

}  // namespace
