#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "loop_device.h"
#include "process.h"

namespace {

using ::testing::HasSubstr;

// Each variant selected as a device selects it: ro.hardware.camera names
// the file the loader takes.
TEST(QuilletService, RunsCleanAndShowsBothDirectionsWithEitherVariant)
{
    struct {
        const char *variant;
        const char *selected;
    } cases[] = {{"system", "quillet"}, {"vendor", "quillet_vendor"}};
    for (const auto &c : cases) {
        const char *variant = c.variant;
        ProcessResult r = run_process({QUILLET_SERVICE, "--variant", variant});
        EXPECT_EQ(r.status, 0) << variant << r.err;
        EXPECT_THAT(r.out, HasSubstr(std::string("variant: ") + variant + "\n"));
        EXPECT_THAT(r.out, HasSubstr(std::string("\nro.hardware.camera=") + c.selected + "\n"));
        EXPECT_THAT(r.out, HasSubstr(std::string("module \"camera\" from camera.") + c.selected +
                                     ".so: Marlo Quillet, by The Halvane Project, api 1\n"));
        EXPECT_THAT(r.out, HasSubstr("2 cameras\n"));
        EXPECT_THAT(r.out, HasSubstr("    scene-mode-values        auto\n"));
        EXPECT_THAT(r.out, HasSubstr("    power-mode               Low_Power\n"));
        EXPECT_THAT(r.out, HasSubstr("    scene-mode               hdr\n"));
        EXPECT_THAT(r.out, HasSubstr("\nall cameras handled\n"));
        EXPECT_THAT(r.err, HasSubstr("D/Quillet: Fixup: Hdr enabled\n"));
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr("E/")));
    }
}

// A folder without the asked variant's file: the loader falls back on
// camera.default.so, as a device's does, and the harness says that is not
// the variant asked.
TEST(QuilletService, RefusesAModuleThatIsNotTheVariantAsked)
{
    struct {
        const char *variant;
        const char *folder;
        const char *wanted;
    } cases[] = {{"vendor", KQ_BUILD_DIR "/hal", "camera.quillet_vendor.so"},
                 {"system", KQ_BUILD_DIR "/hal-vendor", "camera.quillet.so"}};
    for (const auto &c : cases) {
        ProcessResult r = run_process({QUILLET_SERVICE, "--variant", c.variant},
                                      {std::string("HAL_LIBRARY_PATH=") + c.folder});
        EXPECT_EQ(r.status, 1) << c.variant;
        EXPECT_THAT(r.out, HasSubstr("module \"camera\" from camera.default.so"));
        EXPECT_THAT(r.out, HasSubstr(std::string("\nFAILED: the ") + c.variant + " variant is " + c.wanted +
                                     ", which no folder of HAL_LIBRARY_PATH holds\n"));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("cameras")));
    }
}

// The module folder is shown relative to the working folder where it lies
// under it, and as it is elsewhere.
TEST(QuilletService, ShowsTheModuleFolderRelativeToTheWorkingFolder)
{
    struct {
        std::string working_folder;
        std::string hal_library_path;  // empty: the harness's default
        std::string shown;
    } cases[] = {
        {KQ_BUILD_DIR, "", "hal"},
        {"/", "", KQ_BUILD_DIR "/hal"},
        {KQ_BUILD_DIR "/hal", "", KQ_BUILD_DIR "/hal"},
        {KQ_BUILD_DIR, "/nonexistent:" KQ_BUILD_DIR "/hal", "/nonexistent:hal"},
    };
    for (const auto &c : cases) {
        std::string command = "cd '" + c.working_folder + "' && exec '" QUILLET_SERVICE "'";
        std::vector<std::string> env;
        if (!c.hal_library_path.empty())
            env.push_back("HAL_LIBRARY_PATH=" + c.hal_library_path);
        ProcessResult r = run_process({"/bin/sh", "-c", command}, env);
        EXPECT_EQ(r.status, 0) << c.working_folder << r.err;
        EXPECT_THAT(r.out, HasSubstr("\nHAL_LIBRARY_PATH=" + c.shown + "\n")) << c.working_folder;
    }
}

// Each generation's calls: the flash probe of 6.0-7.1 at start, release
// before close through 7.1 only, set_callbacks everywhere; nothing from 12.
TEST(QuilletService, MakesEachGenerationsCalls)
{
    struct {
        const char *generation;
        const char *calls;  // the sample vendor's counts at the end
    } cases[] = {
        {"5.0", "open 2, close 2, set_callbacks 2, release 2, set_preview_window 0, stop_preview 0"},
        {"5.1", "open 2, close 2, set_callbacks 2, release 2, set_preview_window 0, stop_preview 0"},
        {"6.0", "open 4, close 4, set_callbacks 4, release 4, set_preview_window 4, stop_preview 2"},
        {"7.0", "open 4, close 4, set_callbacks 4, release 4, set_preview_window 4, stop_preview 2"},
        {"7.1", "open 4, close 4, set_callbacks 4, release 4, set_preview_window 4, stop_preview 2"},
        {"8.0", "open 2, close 2, set_callbacks 2, release 0, set_preview_window 0, stop_preview 0"},
        {"8.1", "open 2, close 2, set_callbacks 2, release 0, set_preview_window 0, stop_preview 0"},
        {"9", "open 2, close 2, set_callbacks 2, release 0, set_preview_window 0, stop_preview 0"},
        {"10", "open 2, close 2, set_callbacks 2, release 0, set_preview_window 0, stop_preview 0"},
        {"11", "open 2, close 2, set_callbacks 2, release 0, set_preview_window 0, stop_preview 0"},
    };
    const std::set<std::string> with_vendor_variant = {"8.1", "9", "10", "11"};
    for (const auto &c : cases) {
        for (const char *variant : {"system", "vendor"}) {
            std::string run = std::string(c.generation) + " " + variant;
            ProcessResult r =
                run_process({QUILLET_SERVICE, "--generation", c.generation, "--variant", variant});
            if (strcmp(variant, "vendor") == 0 && !with_vendor_variant.count(c.generation)) {
                EXPECT_EQ(r.status, 1) << run;
                EXPECT_THAT(r.out, HasSubstr("no vendor variant")) << run;
                continue;
            }
            EXPECT_EQ(r.status, 0) << run << r.err;
            EXPECT_THAT(r.out, HasSubstr(std::string("\nvariant: ") + variant + "\n")) << run;
            EXPECT_THAT(r.out, HasSubstr(std::string("\nvendor calls: ") + c.calls + "\n")) << run;
            EXPECT_THAT(r.out, HasSubstr("\nall cameras handled\n")) << run;
            EXPECT_THAT(r.err, ::testing::Not(HasSubstr("E/"))) << run;
        }
    }
    ProcessResult probe = run_process({QUILLET_SERVICE, "--generation", "6.0"});
    EXPECT_THAT(probe.out, HasSubstr("camera 0: flash probe\n  -> open\n  -> set_callbacks\n"
                                     "  -> get_parameters\n  -> set_preview_window(window)\n"
                                     "  -> set_parameters(flash-mode=off)\n  -> stop_preview\n"
                                     "  -> set_preview_window(NULL)\n  -> release\n  -> close\n"));
    for (const char *none : {"12", "12L", "16"}) {
        ProcessResult r = run_process({QUILLET_SERVICE, "--generation", none});
        EXPECT_EQ(r.status, 1) << none;
        EXPECT_THAT(r.out, HasSubstr("nothing loads quillet")) << none;
    }
    for (std::vector<std::string> wrong :
         {std::vector<std::string>{"--generation", "4.4"}, {"--variant", "odm"}, {"--generation"},
          {"--variant", "vendor", "--variant", "system"}, {"9", "--generation"}}) {
        wrong.insert(wrong.begin(), QUILLET_SERVICE);
        EXPECT_EQ(run_process(wrong).status, 2) << wrong[1];
    }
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

// The output README.md shows for the demo: the block after its command.
std::string readme_demo_output()
{
    std::ifstream readme(KQ_SOURCE_DIR "/README.md");
    std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    const std::string opening = "sudo ./tools/kiptor-demo\n```\n```\n";
    size_t start = text.find(opening);
    if (start == std::string::npos)
        return "";
    start += opening.size();
    return text.substr(start, text.find("```", start) - start);
}

// The demo's scratch folder goes under a TMPDIR of this test's own, so only
// the devices of this run are counted, whatever else runs beside it. The
// kernel may take a moment to detach a device once its last user is gone.
// Its output names nothing of the machine or the run: both runs, the first
// redirected and the second on a terminal (script(1) gives it one; the
// terminal ends its lines with CR LF), print the same, and what README.md
// shows of it.
TEST(KiptorDemo, RunsCleanRedirectedAndOnATerminalAlikeAsReadmeShowsAndLeavesNoLoopDevice)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    const std::string shown = readme_demo_output();
    ASSERT_THAT(shown, HasSubstr("-b/-e optarg 1:"));
    char parent[] = "/tmp/kiptor-demo-test.XXXXXX";
    ASSERT_NE(mkdtemp(parent), nullptr);
    const std::vector<std::string> commands[2] = {
        {"/bin/sh", "-c", "exec /bin/bash '" KIPTOR_DEMO "' 2>&1"},
        {"/bin/sh", "-c", "exec script -qec \"/bin/bash '" KIPTOR_DEMO "'\" /dev/null"}};
    std::string outputs[2];
    for (int run = 0; run < 2; ++run) {
        ProcessResult r = run_process(commands[run],
                                      {"BUILD_DIR=" KQ_BUILD_DIR, std::string("TMPDIR=") + parent});
        r.out.erase(std::remove(r.out.begin(), r.out.end(), '\r'), r.out.end());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr("\nround trip verified\n"));
        EXPECT_THAT(r.out, HasSubstr(shown));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr(parent)));
        outputs[run] = r.out;
        int left = devices_backed_under(parent);
        for (int wait = 0; left != 0 && wait < 100; ++wait) {
            usleep(100 * 1000);
            left = devices_backed_under(parent);
        }
        EXPECT_EQ(left, 0);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(rmdir(parent), 0) << "the demo left files behind";
}

}  // namespace
