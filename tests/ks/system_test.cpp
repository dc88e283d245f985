/*
 * Tests the kiptor system helpers by what they leave behind: log text captured from standard
 * error, errno and return values, descriptor and signal state in forked children, and which file a
 * path walk reaches. FdCapture redirects a descriptor for the length of a scope, so each
 * expectation compares exact log bytes. Death tests and run_forked isolate calls that close
 * descriptors, change signals or end the process. Each walk case builds a fresh folder scene and
 * plants links with chosen owners. open_file must then either reach the expected inode without
 * logging, or fail with the kernel's errno and a log record, with kiptor_refused_link naming any
 * link refused by the sticky-folder rule.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "kiptor_system.h"
#include "ks_test_util.h"
#include "process.h"

namespace {

// Only KIPTOR_MSG_ERROR produces output; the info level and the unknown level 7 are dropped. An
// error record carries the given function name and line, then the formatted text.
TEST(KiptorLogMsg, OnlyTheErrorLevelReachesTheLog)
{
    FdCapture log(2);
    kiptor_log_msg(KIPTOR_MSG_INFO, "f", 1, "hidden %d", 1);
    kiptor_log_msg(7, "f", 1, "hidden too");
    kiptor_log_msg(KIPTOR_MSG_ERROR, "some_function", 42, "value %d of %s", 3, "x");
    EXPECT_EQ(log.text(), "E/kiptor: ERROR: function: some_function:42 value 3 of x\n");
}

// A 1500-character argument comes out as exactly 1023 characters, yet the prefix and the trailing
// newline still appear, so the cap applies to the message part only.
TEST(KiptorLogMsg, CutsTheMessageTo1023Characters)
{
    std::string long_text(1500, 'm');
    FdCapture log(2);
    kiptor_log_msg(KIPTOR_MSG_ERROR, "f", 7, "%s", long_text.c_str());
    EXPECT_EQ(log.text(), "E/kiptor: ERROR: function: f:7 " + std::string(1023, 'm') + "\n");
}

TEST(KiptorRealAssert, ReturnsWhenTheConditionHolds)
{
    // Both channels are captured to show that a holding condition writes nothing at all.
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
    // EXPECT_EXIT matches only what the child writes to standard error, so descriptor 1 is pointed
    // there to bring the "fatal" line into the match.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    kiptor_real_assert(0, "oem_data_buf != NULL", "ks/kiptor", 169, "main");
}

// A failed check first prints "fatal" and the condition on standard output, then logs one error
// record naming the condition, file, line and caller, and exits with status 1.
TEST(KiptorRealAssertDeathTest, PrintsFatalLogsOneLineAndExitsWithOne)
{
    EXPECT_EXIT(fail_check_on_joined_output(), ::testing::ExitedWithCode(1),
                ::testing::Eq("fatal oem_data_buf != NULL\n"
                              "E/kiptor: ERROR: function: kiptor_real_assert:96 assertion failed "
                              "\"oem_data_buf != NULL\" file \"ks/kiptor\" line 169 function main\n"));
}

// The atexit handler must not run, so the failure path ends the process without running exit
// handlers.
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
    // errno is cleared first, so ENOENT can only have come from open_file.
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
    // Opening a folder for writing gives EISDIR; each record shows errno's number and its strerror
    // text after two spaces.
    EXPECT_EQ(open_file(dir.path().c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(log.text(), "E/kiptor: Unable to open input file /nonexistent-dir/x.  Error 2: No "
                          "such file or directory\n"
                          "E/kiptor: Unable to open input file " + dir.path() +
                              ".  Error 21: Is a directory\n");
}

// With a 0200 mask the file gets 0500, because 0700 & ~0200 = 0500: creation uses mode 0700 and
// the umask still applies.
TEST(OpenFile, CreatesWithMode700LessTheMask)
{
    TempPath file;
    mode_t old_mask = umask(0200);
    int fd = open_file(file.path().c_str(), O_RDWR | O_CREAT);
    // The old mask is restored before any assertion can return early, so later tests see the usual
    // mask.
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
    // F_GETFD confirms that descriptor 1000 is unused, so the close is certain to fail with EBADF.
    fd = 1000;
    ASSERT_EQ(fcntl(fd, F_GETFD), -1);
    FdCapture log(2);
    // A failed close returns 1 and logs the descriptor number with the strerror text.
    EXPECT_EQ(close_file(fd), 1);
    EXPECT_EQ(log.text(), "E/kiptor: Unable to close fd: " + std::to_string(fd) +
                              ": System error code Bad file descriptor\n");
}

// ---- the standard descriptors ----

struct ClosedDescriptors {
    // Labels the generated test; closed lists which of 0, 1 and 2 the child closes before
    // kiptor_start_process.
    const char *name;
    std::vector<int> closed;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ClosedDescriptors &c, std::ostream *os)
{
    *os << c.name;
}

class StartProcess : public ::testing::TestWithParam<ClosedDescriptors> {};

// Device 1,3 is /dev/null on Linux; the access mode must be O_RDWR, not only readable or writable.
bool is_null_device_read_write(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3) &&
           (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
}

// In a child: the closed descriptors come back on the null device, read and
// write, the open ones are left as they were (standard output and error are
// the child's pipes), and SIGXFSZ and SIGPIPE are ignored. The exit status
// names the first descriptor that is wrong (10 + fd), 20 and 21 for the
// signals.
TEST_P(StartProcess, OpensClosedStandardDescriptorsOnTheNullDevice)
{
    const std::vector<int> closed = GetParam().closed;
    ProcessResult r = run_forked([&] {
        // Signals are reset to their defaults first, so SIG_IGN afterwards can only come from
        // kiptor_start_process.
        signal(SIGXFSZ, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        for (int fd : closed)
            close(fd);
        // Status 1 means kiptor_start_process itself reported failure.
        if (kiptor_start_process() != 0)
            return 1;
        for (int fd = 0; fd <= 2; ++fd) {
            bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
            struct stat st;
            // An open descriptor 0 is not checked, because only 1 and 2 are known to be the
            // child's pipes; an open 1 or 2 must still be a FIFO, which shows it was not replaced.
            bool pipe_kept = fd == 0 || (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode));
            if (was_closed ? !is_null_device_read_write(fd) : !pipe_kept)
                return 10 + fd;
        }
        struct sigaction action;
        if (sigaction(SIGXFSZ, nullptr, &action) != 0 || action.sa_handler != SIG_IGN)
            return 20;
        if (sigaction(SIGPIPE, nullptr, &action) != 0 || action.sa_handler != SIG_IGN)
            return 21;
        // the next open gets the lowest free descriptor: none of 0 to 2
        int next = open("/dev/null", O_RDONLY);
        // Status 30 means one of the standard descriptors was still free.
        return next > 2 ? 0 : 30;
    });
    EXPECT_EQ(r.status, 0);
}

// The naming lambda turns each case name into the test's suffix, for example
// OpensClosedStandardDescriptorsOnTheNullDevice/all_three.
INSTANTIATE_TEST_SUITE_P(Descriptors, StartProcess,
                         ::testing::Values(ClosedDescriptors{"none", {}},
                                           ClosedDescriptors{"input", {0}},
                                           ClosedDescriptors{"output", {1}},
                                           ClosedDescriptors{"error", {2}},
                                           ClosedDescriptors{"output_and_error", {1, 2}},
                                           ClosedDescriptors{"all_three", {0, 1, 2}}),
                         [](const ::testing::TestParamInfo<ClosedDescriptors> &i) {
                             return i.param.name;
                         });

// ---- the walk: every link judged where it lies, followed by kiptor ----

const uid_t kOtherUser = 65534;

// dir/target and dir/sub/beside, dir/sub/inner/deep (regular files), a
// sticky, world-writable dir/shared owned by root, and the case's links.
struct WalkScene {
    // The scene keeps only a reference to the folder, so the Folder must outlive it; each test
    // declares the Folder first.
    explicit WalkScene(const Folder &dir) : dir(dir)
    {
        for (const char *folder : {"sub", "sub/inner", "shared"})
            EXPECT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
        // chmod follows mkdir because mkdir's mode is reduced by the umask, which would drop the
        // world-write bit.
        EXPECT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
        for (const char *file : {"target", "sub/beside", "sub/inner/deep"})
            write_file(dir / file, Bytes(10, 1));
    }
    // A link at name to target ("{dir}" in it: the folder's path).
    void link(const std::string &name, std::string target, uid_t owner = 0) const
    {
        // Only the first "{dir}" is replaced; 5 is its length.
        if (size_t at = target.find("{dir}"); at != std::string::npos)
            target.replace(at, 5, dir.path());
        EXPECT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0) << name;
        // lchown changes the link itself rather than its target, and the link's owner is what the
        // sticky-folder rule judges. Giving files away to root or another user needs privileges.
        EXPECT_EQ(lchown((dir / name).c_str(), owner, owner), 0) << name;
    }
    const Folder &dir;
};

struct Link {
    const char *at;
    const char *target;
    uid_t owner;
};

struct WalkCase {
    const char *name;
    std::vector<Link> links;
    const char *path;     // relative to the folder
    const char *opens;    // the file it reaches, or NULL
    int error;            // else the reason
    const char *refused;  // and the link refused, as walked, or NULL
    // Defaults to read-only; only the creation case passes kCreate.
    int flags = O_RDONLY;
};

void PrintTo(const WalkCase &c, std::ostream *os)
{
    *os << c.name;
}

class Walk : public ::testing::TestWithParam<WalkCase> {};

// lstat gives a link's own inode, not its target's; 0 stands for a missing path.
ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// l1 -> l2 -> ... -> lN -> target
std::vector<Link> chain(int links)
{
    static std::vector<std::string> names;
    for (int i = static_cast<int>(names.size()); i <= links + 1; ++i)
        names.push_back("l" + std::to_string(i));
    std::vector<Link> chain;
    // For links = 3 this yields l1 -> l2, l2 -> l3, l3 -> target; names reaches index links + 1,
    // so names[i + 1] exists for every i.
    for (int i = 1; i <= links; ++i)
        chain.push_back({names[i].c_str(), i == links ? "target" : names[i + 1].c_str(), 0});
    return chain;
}

TEST_P(Walk, FollowsLinksAsTheKernelDoesAndJudgesEachOne)
{
    const WalkCase &c = GetParam();
    Folder dir;
    WalkScene scene(dir);
    for (const Link &link : c.links)
        scene.link(link.at, link.target, link.owner);
    std::string path = dir / c.path;
    FdCapture log(2);
    // errno is cleared before the call and copied right after it, so later calls cannot overwrite
    // the reason.
    errno = 0;
    int fd = open_file(path.c_str(), c.flags);
    int err = errno;
    if (c.opens != nullptr) {
        ASSERT_GE(fd, 0) << strerror(err);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        // Inodes are compared rather than paths, because the descriptor alone shows which file the
        // walk reached.
        EXPECT_EQ(st.st_ino, inode_of(dir / c.opens));
        close(fd);
        EXPECT_EQ(log.text(), "");
        return;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, c.error) << strerror(err);
    std::string expected = "Unable to open input file " + path + ".  Error " +
                           std::to_string(c.error) + ": " + strerror(c.error) + "\n";
    if (c.refused != nullptr) {
        // The refused link is reported as it was spelled during the walk, which is why a link
        // behind a folder link reads as sub/../shared/planted.
        ASSERT_NE(kiptor_refused_link(), nullptr);
        EXPECT_EQ(std::string(kiptor_refused_link()), dir / c.refused);
        expected += dir / c.refused + " is a link in a sticky world-writable folder, owned by "
                                      "neither the folder's owner nor this user: not followed\n";
    } else {
        EXPECT_EQ(kiptor_refused_link(), nullptr);
    }
    // The open failure record comes first, followed by the refusal record when a link was refused.
    EXPECT_EQ(log_lines(log.text()), expected);
}

// With O_EXCL the kernel does not follow a final link, so creating through a dangling link fails
// with EEXIST.
const int kCreate = O_RDWR | O_CREAT | O_EXCL;

// Owner 0 is root and kOtherUser is someone else. Links refused by the sticky rule fail with
// EACCES, while loops, wrong types and missing targets fail with the errno the kernel itself
// gives.
INSTANTIATE_TEST_SUITE_P(
    Cases, Walk,
    ::testing::Values(
        // legitimate links: root's, or in folders that are not sticky
        WalkCase{"by_name_relative_link", {{"sub/by-name", "../target", 0}}, "sub/by-name", "target",
                 0, nullptr},
        WalkCase{"absolute_link", {{"abs", "{dir}/sub/inner/deep", 0}}, "abs", "sub/inner/deep", 0, nullptr},
        WalkCase{"link_to_a_folder_then_a_file", {{"to-inner", "sub/inner", 0}}, "to-inner/deep",
                 "sub/inner/deep", 0, nullptr},
        // .. after a link leaves the folder the link led to, not the link's
        WalkCase{"dot_dot_after_a_link_is_the_targets_parent", {{"to-inner", "sub/inner", 0}},
                 "to-inner/../beside", "sub/beside", 0, nullptr},
        WalkCase{"dot_and_dot_dot_in_a_target", {{"sub/inner/up", "./../../target", 0}}, "sub/inner/up",
                 "target", 0, nullptr},
        WalkCase{"other_users_link_in_a_folder_that_is_not_sticky", {{"sub/theirs", "../target", kOtherUser}},
                 "sub/theirs", "target", 0, nullptr},
        WalkCase{"folder_owners_link_in_a_sticky_folder", {{"shared/roots", "../target", 0}}, "shared/roots",
                 "target", 0, nullptr},
        // the rule, at every link
        WalkCase{"planted_link_given", {{"shared/planted", "../target", kOtherUser}}, "shared/planted",
                 nullptr, EACCES, "shared/planted"},
        WalkCase{"planted_link_reached_through_a_root_link",
                 {{"shared/planted", "../target", kOtherUser}, {"roots", "shared/planted", 0}}, "roots",
                 nullptr, EACCES, "shared/planted"},
        WalkCase{"planted_link_reached_through_an_absolute_root_link",
                 {{"shared/planted", "../target", kOtherUser}, {"sub/roots", "{dir}/shared/planted", 0}},
                 "sub/roots", nullptr, EACCES, "shared/planted"},
        WalkCase{"planted_folder_link_inside_a_links_target",
                 {{"shared/planted-folder", "../sub/inner", kOtherUser},
                  {"roots", "shared/planted-folder/deep", 0}},
                 "roots", nullptr, EACCES, "shared/planted-folder"},
        WalkCase{"planted_link_behind_a_folder_link",
                 {{"shared/planted", "../target", kOtherUser}, {"sub/to-shared", "../shared", 0}},
                 "sub/to-shared/planted", nullptr, EACCES, "sub/../shared/planted"},
        // at most 40 links, as the kernel
        WalkCase{"chain_of_39_links", chain(39), "l1", "target", 0, nullptr},
        WalkCase{"chain_of_40_links", chain(40), "l1", "target", 0, nullptr},
        WalkCase{"chain_of_41_links", chain(41), "l1", nullptr, ELOOP, nullptr},
        WalkCase{"links_in_a_loop", {{"a", "b", 0}, {"b", "a", 0}}, "a", nullptr, ELOOP, nullptr},
        // what the kernel says
        WalkCase{"file_as_a_folder", {}, "target/x", nullptr, ENOTDIR, nullptr},
        WalkCase{"trailing_slash_on_a_file", {}, "target/", nullptr, ENOTDIR, nullptr},
        WalkCase{"dangling_link", {{"dangling", "nowhere", 0}}, "dangling", nullptr, ENOENT, nullptr},
        WalkCase{"no_file_created_through_a_dangling_link", {{"dangling", "nowhere", 0}}, "dangling", nullptr,
                 EEXIST, nullptr, kCreate}),
    [](const ::testing::TestParamInfo<WalkCase> &i) { return i.param.name; });

// A folder link in the middle of the path is followed, so new lands in sub; a dangling final link
// is not followed, so O_EXCL reports EEXIST and sub/made never appears.
TEST(Walk, CreatesThroughAFolderLinkButNeverThroughALink)
{
    Folder dir;
    WalkScene scene(dir);
    scene.link("folder-link", "sub");
    int fd = open_file((dir / "folder-link/new").c_str(), O_RDWR | O_CREAT | O_EXCL);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(access((dir / "sub/new").c_str(), F_OK), 0);
    scene.link("dangling", "sub/made");
    FdCapture log(2);
    EXPECT_EQ(open_file((dir / "dangling").c_str(), O_RDWR | O_CREAT | O_EXCL), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_NE(access((dir / "sub/made").c_str(), F_OK), 0);
}

// A relative path starts at the working folder.
TEST(Walk, RelativePathsStartInTheWorkingFolder)
{
    Folder dir;
    WalkScene scene(dir);
    scene.link("sub/by-name", "../target");
    ino_t expected = inode_of(dir / "target");
    // chdir runs in a forked child so the test process keeps its working folder; status 2 means
    // chdir failed, and 1 means by-name did not reach target.
    ProcessResult r = run_forked([&] {
        if (chdir((dir / "sub").c_str()) != 0)
            return 2;
        int fd = open_file("by-name", O_RDONLY);
        struct stat st;
        return fd >= 0 && fstat(fd, &st) == 0 && st.st_ino == expected ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
