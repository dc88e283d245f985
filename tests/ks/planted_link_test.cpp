// kiptor follows a link only where the protected_symlinks rule lets it, at
// every link of a path: one reached through a root-owned link, one inside a
// link's target; and nothing can be swapped in between the look and the
// open. Legitimate links keep working. A failed a2m removes the file it
// created and nothing that another user swapped in on its way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fault.h"
#include "kiptor_run.h"
#include "ks_test_util.h"
#include "loop_device.h"
#include "nv_bk_parti_lib.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

const uid_t kOtherUser = 65534;
const size_t kPartitionSize = 8192;
const Bytes kSta = make_image(kStaName, 3000, 5);

std::string rule_line(const std::string &link)
{
    return "E/kiptor: " + link + " is a link in a sticky world-writable folder, owned by neither "
                                 "the folder's owner nor this user: not followed\n";
}

std::string file_rule_line(const std::string &file)
{
    return "E/kiptor: " + file + " is a file in a sticky world-writable folder, owned by neither "
                                 "the folder's owner nor this user: not written\n";
}

std::string refused_open(const std::string &path)
{
    return "E/kiptor: Unable to open input file " + path + ".  Error 13: Permission denied\n";
}

// dir/shared: sticky and world-writable, root's, where another user plants
// links.
class PlantedLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    }

    void link(const std::string &at, const std::string &target, uid_t owner = 0)
    {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
        ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
    }

    Folder dir;
    std::string shared = dir / "shared";
};

void plant(const std::string &at, const std::string &target, uid_t owner)
{
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
}

// How the planted link is reached from the path given.
struct Reach {
    const char *name;
    // Plants the links to target in dir; the path to give and the link
    // refused.
    std::pair<std::string, std::string> (*plant)(const Folder &dir, const std::string &target);
};

void PrintTo(const Reach &c, std::ostream *os)
{
    *os << c.name;
}

class PlantedLinkReached : public PlantedLink, public ::testing::WithParamInterface<Reach> {};

const Reach kReaches[] = {
    {"through_a_root_link",
     [](const Folder &dir, const std::string &target) {
         plant(dir / "shared/planted", target, kOtherUser);
         plant(dir / "roots", "shared/planted", 0);
         return std::make_pair(dir / "roots", dir / "shared/planted");
     }},
    {"inside_a_links_target",
     [](const Folder &dir, const std::string &target) {
         std::string folder = target.substr(0, target.rfind('/'));
         std::string name = target.substr(target.rfind('/') + 1);
         plant(dir / "shared/planted-folder", folder, kOtherUser);
         plant(dir / "roots", "shared/planted-folder/" + name, 0);
         return std::make_pair(dir / "roots", dir / "shared/planted-folder");
     }},
};

TEST_P(PlantedLinkReached, IsNotFollowedForTheOemDataFile)
{
    std::string victim = dir / "root-only";
    write_file(victim, Bytes(100, 9));
    auto [given, refused] = GetParam().plant(dir, victim);
    ProcessResult r = run_kiptor({"-d", "a2m", "-o", given});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(refused_open(given) + rule_line(refused)));
    EXPECT_THAT(r.err, EndsWith("E/kiptor: Can't open oem data file " + given + "!\n"));
    EXPECT_EQ(read_file(victim), Bytes(100, 9));
}

TEST_P(PlantedLinkReached, IsNotFollowedForAPartition)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    LoopDevice device(kPartitionSize, partition_bytes(kSta, kPartitionSize));
    std::string node = device.node_at(dir / "node");
    auto [given, refused] = GetParam().plant(dir, node);
    std::string area = dir / "area.mbn";
    write_file(area, oem_area({{0, make_image(kStaName, 3000, 99)}}));

    ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:" + given, "-o", area});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(refused_open(given) + rule_line(refused) +
                                 "E/kiptor: Can't open nv backup file " + given + "!\n"));
    EXPECT_EQ(device.contents(), partition_bytes(kSta, kPartitionSize));

    r = run_kiptor({"-d", "a2m", "-b", "1:" + given, "-o", dir / "oem.mbn"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(rule_line(refused) + "E/kiptor: Can't open nv backup file " +
                                 given + "!\n"));
    EXPECT_EQ(read_file(dir / "oem.mbn"), a2m_output(oem_area({})));
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedLinkReached, ::testing::ValuesIn(kReaches),
                         [](const ::testing::TestParamInfo<Reach> &i) { return i.param.name; });

// Root's links in folders that are not sticky, as /dev/block/by-name holds
// them, relative or absolute, with .. in them, and a folder reached through
// a link: followed.
TEST_F(PlantedLink, LegitimateLinksAreFollowed)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    LoopDevice p1(kPartitionSize, Bytes(kPartitionSize, 0xAA));
    LoopDevice p2(kPartitionSize, Bytes(kPartitionSize, 0xBB));
    ASSERT_EQ(mkdir((dir / "block").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "block/by-name").c_str(), 0755), 0);
    p1.node_at(dir / "block/p1");
    std::string p2_node = p2.node_at(dir / "block/p2");
    link(dir / "block/by-name/sta", "../p1");
    link(dir / "block/by-name/dyc", p2_node);
    link(dir / "by-name", "block/by-name");
    ASSERT_EQ(mkdir((dir / "data").c_str(), 0771), 0);
    link(dir / "data-link", "./block/../data");

    Bytes dyc = make_image(kDycName, 2000, 6);
    std::string area = dir / "area.mbn";
    write_file(area, oem_area({{0, kSta}, {static_cast<uint32_t>(kSta.size()), dyc}}));
    ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:" + dir / "by-name/sta", "-b",
                                  "2:" + dir / "block/by-name/dyc", "-o", area});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(p1.contents(), partition_bytes(kSta, kPartitionSize));
    EXPECT_EQ(p2.contents(), partition_bytes(dyc, kPartitionSize));

    r = run_kiptor({"-d", "a2m", "-b", "1:" + dir / "by-name/sta", "-b",
                    "2:" + dir / "by-name/dyc", "-o", dir / "data-link/oem.mbn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "data/oem.mbn"), a2m_output(read_file(area)));
}

// Another user swaps a file of theirs and a link to root's file, over and
// over (renameat2 with RENAME_EXCHANGE, in a process of its own), while
// root's a2m runs: whatever it meets, it never writes through the link, and
// refuses the link or the other user's file.
TEST_F(PlantedLink, ASwapBetweenTheLookAndTheOpenIsNeverWrittenThrough)
{
    std::string victim = dir / "root-only", file = shared + "/oem.mbn", swap = shared + "/swap";
    write_file(victim, Bytes(100, 9));
    write_file(file, Bytes(10, 1));
    ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherUser), 0);
    link(swap, victim, kOtherUser);

    void *shared_count = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared_count, MAP_FAILED);
    volatile long *swaps = static_cast<volatile long *>(shared_count);
    pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
        for (;;)
            if (renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0)
                *swaps = *swaps + 1;
    }
    int refused = 0, written = 0;
    for (int run = 0; run < 200 && !HasFailure(); ++run) {
        ProcessResult r = run_kiptor({"-d", "a2m", "-o", file});
        EXPECT_EQ(read_file(victim), Bytes(100, 9)) << "run " << run << ": written through the link";
        if (r.status == 0) {
            ++written;
        } else {
            ++refused;
            EXPECT_THAT(r.err, ::testing::AnyOf(HasSubstr(rule_line(file)), HasSubstr(file_rule_line(file))))
                << "run " << run;
        }
    }
    kill(racer, SIGKILL);
    waitpid(racer, nullptr, 0);
    EXPECT_GT(*swaps, 0);
    munmap(shared_count, sizeof(long));
    RecordProperty("written", written);
    RecordProperty("refused", refused);
}

// ---- a failed a2m removes only the file it created ----

// What the other user does in parent (their own folder, or the sticky shared
// one), from within it, while a2m's reservation fails: 0, or the errno of
// the call.
struct SwapCase {
    const char *name;
    const char *parent;
    int (*swap)();
    // where kiptor's own file stands after the swap (relative to parent) and
    // is removed from; NULL: it is no longer at its name and is not removed
    const char *created_at;
    // what stands at d/oem.mbn afterwards: the file this names (relative to
    // parent, as it stood before the swap), or NULL for nothing
    const char *name_leads_to;
};

void PrintTo(const SwapCase &c, std::ostream *os)
{
    *os << c.name;
}

int error_of(int rv)
{
    return rv == 0 ? 0 : errno;
}

const SwapCase kSwaps[] = {
    {"nothing_swapped", "theirs", [] { return 0; }, "d/oem.mbn", nullptr},
    {"folder_exchanged_with_a_link_to_roots_folder", "theirs",
     [] { return error_of(renameat2(AT_FDCWD, "d", AT_FDCWD, "dl", RENAME_EXCHANGE)); },
     "dl/oem.mbn", nullptr},
    {"same_in_the_sticky_shared_folder", "shared",
     [] { return error_of(renameat2(AT_FDCWD, "d", AT_FDCWD, "dl", RENAME_EXCHANGE)); },
     "dl/oem.mbn", nullptr},
    {"file_replaced_by_the_users_own", "theirs",
     [] { return error_of(rename("d/own.mbn", "d/oem.mbn")); }, nullptr, "d/own.mbn"},
    {"file_replaced_by_a_link_to_roots_file", "theirs",
     [] { return error_of(rename("d/link.mbn", "d/oem.mbn")); }, nullptr, "d/link.mbn"},
    {"file_removed", "theirs", [] { return error_of(unlink("d/oem.mbn")); }, nullptr, nullptr},
};

// The inode at path, not following a link there; 0 when nothing stands.
ino_t inode_at(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FailedPackSwapped : public PlantedLink, public ::testing::WithParamInterface<SwapCase> {};

// Runs action in folder, in a child process as the other user, and waits
// for it: its result, or 100 and up when it could not be run.
int as_other_user_in(const std::string &folder, int (*action)())
{
    pid_t child = fork();
    if (child == 0)
        _exit(chdir(folder.c_str()) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                      setresuid(kOtherUser, kOtherUser, kOtherUser) != 0
                  ? 100
                  : action());
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)
               ? WEXITSTATUS(status)
               : 101;
}

// The other user's folder parent holds d (where root's a2m creates the OEM
// data file), dl (a link to root's folder, which holds its own oem.mbn),
// and in d a file and a link to root's file of their own. Right as the
// reservation fails (ENOSPC), they swap something in. What a2m removes is
// its own file, from the folder it created it in, and nothing else.
TEST_P(FailedPackSwapped, RemovesOnlyTheFileItCreated)
{
    const SwapCase &c = GetParam();
    std::string roots = dir / "roots", parent = dir / c.parent;
    ASSERT_EQ(mkdir(roots.c_str(), 0755), 0);
    write_file(roots + "/oem.mbn", Bytes(100, 9));
    if (std::string(c.parent) != "shared") {
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
        ASSERT_EQ(chown(parent.c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(mkdir((parent + "/d").c_str(), 0755), 0);
    ASSERT_EQ(chown((parent + "/d").c_str(), kOtherUser, kOtherUser), 0);
    link(parent + "/dl", roots, kOtherUser);
    write_file(parent + "/d/own.mbn", Bytes(10, 1));
    ASSERT_EQ(chown((parent + "/d/own.mbn").c_str(), kOtherUser, kOtherUser), 0);
    link(parent + "/d/link.mbn", roots + "/oem.mbn", kOtherUser);
    ino_t roots_file = inode_at(roots + "/oem.mbn");
    ino_t leads_to = c.name_leads_to != nullptr ? inode_at(parent + "/" + c.name_leads_to) : 0;

    std::string path = parent + "/d/oem.mbn";
    FaultRule rule = fault_rule(FaultCall::fallocate);
    rule.error = ENOSPC;
    rule.at_fault = [&] {
        int err = as_other_user_in(parent, c.swap);
        if (err != 0)
            fprintf(stderr, "the swap failed: %d\n", err);
    };
    ProcessResult r = run_kiptor_with_fault({"-d", "a2m", "-o", path}, rule);

    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("E/kiptor: Error reserving 0xc0028 bytes for " + path +
                                 ": No space left on device\n"));
    EXPECT_EQ(read_file(roots + "/oem.mbn"), Bytes(100, 9));
    EXPECT_EQ(inode_at(roots + "/oem.mbn"), roots_file);
    if (c.created_at != nullptr) {
        EXPECT_THAT(r.err, EndsWith("E/kiptor: Removed " + path + ", which this run had created\n"));
        EXPECT_EQ(inode_at(parent + "/" + c.created_at), 0u) << "its own file is left";
    } else {
        EXPECT_THAT(r.err, EndsWith("E/kiptor: Left " + path +
                                    " alone: it is no longer the file this run had created\n"));
        EXPECT_EQ(inode_at(parent + "/d/oem.mbn"), leads_to);
    }
}

INSTANTIATE_TEST_SUITE_P(Swaps, FailedPackSwapped, ::testing::ValuesIn(kSwaps),
                         [](const ::testing::TestParamInfo<SwapCase> &i) { return i.param.name; });

// ---- a file another user planted where kiptor writes ----

struct PlantedFileCase {
    const char *name;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t file_owner;
    bool written;
};

void PrintTo(const PlantedFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class PlantedFile : public ::testing::TestWithParam<PlantedFileCase> {};

// An OEM data file in a sticky, world-writable folder is written only when
// its owner is the folder's owner or this user (the protected_regular rule,
// which kiptor applies itself: it opens an existing file without O_CREAT,
// which the kernel's rule never refuses). Elsewhere any owner's is written.
TEST_P(PlantedFile, IsWrittenOnlyWhereTheRuleLetsIt)
{
    const PlantedFileCase &c = GetParam();
    Folder dir;
    const std::string oem =
        plant_file(dir / "shared", c.folder_mode, c.folder_owner, "oem.mbn", Bytes(100, 9), c.file_owner);

    ProcessResult r = run_kiptor({"-d", "a2m", "-o", oem});
    if (c.written) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(oem), a2m_output(oem_area({})));
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr(refused_open(oem) + file_rule_line(oem)));
        EXPECT_THAT(r.err, EndsWith("E/kiptor: Can't open oem data file " + oem + "!\n"));
        EXPECT_EQ(read_file(oem), Bytes(100, 9));
    }
}

// m2a's partition path: another user's file there cannot be opened, and
// m2a goes on with the next id, as for any partition that cannot be opened.
TEST(PlantedPartitionFile, IsNotOpenedAndTheNextIdIsTaken)
{
    Folder dir;
    const std::string part = plant_file(dir / "shared", 01777, 0, "part", Bytes(4096, 7), kOtherUser);
    write_file(dir / "area.mbn", oem_area({{0, kSta}}));
    ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:" + part, "-o", dir / "area.mbn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(refused_open(part) + file_rule_line(part) +
                                 "E/kiptor: Can't open nv backup file " + part + "!\n"));
    EXPECT_EQ(read_file(part), Bytes(4096, 7));
}

INSTANTIATE_TEST_SUITE_P(
    Owners, PlantedFile,
    ::testing::Values(PlantedFileCase{"other_users_in_a_sticky_open_folder", 01777, 0, kOtherUser, false},
                      PlantedFileCase{"the_folder_owners", 01777, kOtherUser, kOtherUser, true},
                      PlantedFileCase{"this_users", 01777, kOtherUser, 0, true},
                      PlantedFileCase{"other_users_in_an_open_folder", 0777, 0, kOtherUser, true},
                      PlantedFileCase{"other_users_in_a_sticky_group_folder", 01775, 0, kOtherUser, true}),
    [](const ::testing::TestParamInfo<PlantedFileCase> &i) { return i.param.name; });

}  // namespace
