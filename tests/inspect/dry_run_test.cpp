// The dry run's file system: room counted as the file system counts it, a
// sparse OEM data file's holes included, checked against kiptor run
// afterwards on the same tmpfs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "capture.h"
#include "ext_mount.h"
#include "kiptor_inspect.h"
#include "kiptor_run.h"
#include "ks_test_util.h"
#include "nv_bk_parti_lib.h"
#include "loop_device.h"
#include "tmpfs.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

struct RoomCase {
    const char *name;
    size_t data_at;  // where the OEM data file's written bytes begin, the rest a hole
    size_t written;
    size_t size;     // the file's size
    long spare;      // blocks left free beyond what reserving the file takes (< 0: fewer)
    int status;
};

void PrintTo(const RoomCase &c, std::ostream *os)
{
    *os << c.name;
}

class DryRunRoom : public ::testing::TestWithParam<RoomCase> {
protected:
    void SetUp() override { SKIP_WITHOUT_TMPFS(); }
};

// Fills the file system at path's folder until exactly free_bytes are left.
void leave_free(const std::string &folder, uint64_t free_bytes)
{
    struct statvfs fs;
    ASSERT_EQ(statvfs(folder.c_str(), &fs), 0);
    uint64_t now = static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
    ASSERT_GE(now, free_bytes);
    write_file(folder + "/fill", Bytes(now - free_bytes, 0x5A));
    ASSERT_EQ(statvfs(folder.c_str(), &fs), 0);
    ASSERT_EQ(static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize, free_bytes);
}

TEST_P(DryRunRoom, ReservingASparseFileIsWhatKiptorDoes)
{
    const RoomCase &c = GetParam();
    TmpfsMount mount(2 * 1024 * 1024);
    const std::string path = mount.path() + "/oemdata.mbn";
    Bytes before(c.size, 0);
    for (size_t i = c.data_at; i < c.data_at + c.written; ++i)
        before[i] = static_cast<unsigned char>(i * 13 + 1);
    write_file(path, Bytes());
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);  // a hole but where written
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, before.data() + c.data_at, c.written, static_cast<off_t>(c.data_at)),
              static_cast<ssize_t>(c.written));
    close(fd);

    // reserving the file takes every block up to its end that the written
    // bytes do not lie in
    struct statvfs fs;
    ASSERT_EQ(statvfs(mount.path().c_str(), &fs), 0);
    const uint64_t block = fs.f_frsize;
    const uint64_t blocks = (OEM_DATA_FILE_SIZE + block - 1) / block;
    const uint64_t first_written = c.data_at / block;
    const uint64_t past_written = (c.data_at + c.written + block - 1) / block;
    const uint64_t held = c.written == 0 || first_written >= blocks ? 0
                          : std::min(past_written, blocks) - first_written;
    const uint64_t need = (blocks - held) * block;
    const int64_t free_bytes = static_cast<int64_t>(need) + c.spare * static_cast<int64_t>(block);
    leave_free(mount.path(), free_bytes > 0 ? static_cast<uint64_t>(free_bytes) : 0);
    if (HasFatalFailure())
        return;

    ProcessResult said = run_process({KIPTOR_INSPECT_BINARY, "--json", "-d", "a2m", "-o", path});
    json flow = json::parse(said.out)["plan"]["a2m"];
    ProcessResult done = run_kiptor({"-d", "a2m", "-o", path});

    EXPECT_EQ(done.status, c.status) << done.err;
    EXPECT_EQ(flow["status"], done.status) << flow.dump();
    const std::string result = flow["result"];
    if (c.status == 0) {
        EXPECT_THAT(result, StartsWith("writes the OEM data file in place, status 0"));
        EXPECT_EQ(read_file(path), a2m_output(oem_area({})));
    } else {
        const std::string reason =
            "Error reserving 0xc0028 bytes for " + path + ": No space left on device";
        EXPECT_EQ(result, reason + ", status 1");
        EXPECT_THAT(done.err, HasSubstr("E/kiptor: " + reason + "\n"));
        EXPECT_EQ(read_file(path), before) << "the previous file is kept";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DryRunRoom,
    ::testing::Values(RoomCase{"all_a_hole_no_room", 0, 0, OEM_DATA_FILE_SIZE, -1000, 1},
                      RoomCase{"partly_written_one_block_short", 0, 40 * 1024, OEM_DATA_FILE_SIZE, -1, 1},
                      RoomCase{"partly_written_room_for_the_holes", 0, 40 * 1024, OEM_DATA_FILE_SIZE, 0, 0},
                      RoomCase{"partly_written_one_block_to_spare", 0, 40 * 1024, OEM_DATA_FILE_SIZE, 1, 0},
                      // not sparse: nothing to reserve, even on a full file system
                      RoomCase{"written_whole_full_file_system", 0, OEM_DATA_FILE_SIZE, OEM_DATA_FILE_SIZE, 0, 0},
                      // a larger file whose blocks all lie beyond the bytes kiptor writes:
                      // they give it no room there
                      RoomCase{"written_beyond_one_block_short", 3 << 20, 400 * 1024, 4 << 20, -1, 1},
                      RoomCase{"written_beyond_room_for_the_holes", 3 << 20, 400 * 1024, 4 << 20, 0, 0},
                      RoomCase{"written_beyond_one_block_to_spare", 3 << 20, 400 * 1024, 4 << 20, 1, 0},
                      // a hole at the start, the end of the range written
                      RoomCase{"written_at_the_end_one_block_short", 0xB0000, 0x20000, 4 << 20, -1, 1},
                      RoomCase{"written_at_the_end_room_for_the_holes", 0xB0000, 0x20000, 4 << 20, 0, 0}),
    [](const ::testing::TestParamInfo<RoomCase> &i) { return i.param.name; });

}  // namespace

// ---- what only ext4 shows: file flags, and files it cannot reserve for ----

namespace {

// Syncs the file system at folder, so that what delayed allocation still
// owes it (blocks and their map) is taken before its room is measured.
uint64_t free_bytes_after_sync(const std::string &folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) != 0)
        return 0;
    return static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
}

// Fills the ext4 file system at folder until exactly free_bytes are left:
// one large file, then files of one block each (a folder that grows a block
// meanwhile is made up for by removing the last one).
void fill_leaving(const std::string &folder, uint64_t free_bytes)
{
    struct statvfs fs;
    ASSERT_EQ(statvfs(folder.c_str(), &fs), 0);
    const uint64_t block = fs.f_frsize;
    uint64_t now = free_bytes_after_sync(folder);
    ASSERT_GE(now, free_bytes);
    if (now > free_bytes + 64 * block)
        write_file(folder + "/fill", Bytes(now - free_bytes - 64 * block, 0x5A));
    std::string last;
    for (int i = 0; i < 1000 && (now = free_bytes_after_sync(folder)) != free_bytes; ++i) {
        if (now < free_bytes) {
            ASSERT_FALSE(last.empty()) << "overfilled";
            ASSERT_EQ(unlink(last.c_str()), 0);
            last.clear();
            continue;
        }
        last = folder + "/fill-" + std::to_string(i);
        write_file(last, Bytes(block, 0x5A));
    }
    ASSERT_EQ(free_bytes_after_sync(folder), free_bytes);
}

// The plan for a2m packing nothing into the OEM data file at path, and
// kiptor's run afterwards.
struct PlanAndRun {
    json flow;
    ProcessResult done;
};

PlanAndRun plan_then_run(const std::string &path)
{
    ProcessResult said = run_process({KIPTOR_INSPECT_BINARY, "--json", "-d", "a2m", "-o", path});
    json doc = json::parse(said.out, nullptr, false);
    PlanAndRun both{doc.is_discarded() ? json() : doc["plan"]["a2m"], run_kiptor({"-d", "a2m", "-o", path})};
    return both;
}

// kiptor's last log record.
std::string last_record(const std::string &err)
{
    std::string records = log_lines(err);
    if (!records.empty() && records.back() == '\n')
        records.pop_back();
    size_t at = records.rfind('\n');
    return at == std::string::npos ? records : records.substr(at + 1);
}

struct FlagCase {
    const char *name;
    int flag;  // FS_IOC_SETFLAGS bit set on the OEM data file
    int status;
};

void PrintTo(const FlagCase &c, std::ostream *os)
{
    *os << c.name;
}

class DryRunFlags : public ::testing::TestWithParam<FlagCase> {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP_DEVICES();
        SKIP_WITHOUT_EXT4();
    }
};

// The kernel keeps an immutable file from any write open and an
// append-only one from kiptor's: the dry open refuses it as kiptor's does.
TEST_P(DryRunFlags, AFileTheKernelKeepsFromWritingIsRefused)
{
    const FlagCase &c = GetParam();
    ExtMount mount(8 << 20);
    const std::string path = mount.path() + "/oemdata.mbn";
    const Bytes before = a2m_output(oem_area({{0, make_image(kStaName, 300)}}));
    write_file(path, before);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    int set = flags | c.flag;
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &set), 0);

    PlanAndRun r = plan_then_run(path);
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    close(fd);

    ASSERT_TRUE(r.flow.is_object());
    EXPECT_EQ(r.done.status, c.status) << r.done.err;
    EXPECT_EQ(r.flow["status"], r.done.status) << r.flow.dump();
    if (c.status != 0) {
        EXPECT_THAT(r.done.err, HasSubstr("Operation not permitted"));
        EXPECT_EQ(r.flow["result"], last_record(r.done.err) + ", status 1");
        EXPECT_EQ(read_file(path), before);
    } else {
        EXPECT_THAT(std::string(r.flow["result"]), StartsWith("writes the OEM data file in place, status 0"));
        EXPECT_EQ(read_file(path), a2m_output(oem_area({})));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DryRunFlags,
                         ::testing::Values(FlagCase{"immutable", FS_IMMUTABLE_FL, 1},
                                           FlagCase{"append_only", FS_APPEND_FL, 1},
                                           FlagCase{"no_flag", 0, 0}),
                         [](const ::testing::TestParamInfo<FlagCase> &i) { return i.param.name; });

// ---- a folder that refuses a name made or removed in it ----

enum class FolderState { plain, read_only, immutable, append_only };

struct FolderCase {
    const char *name;
    FolderState folder;
    rlim_t limit;  // the file size limit of both runs (RLIM_INFINITY: none)
    int status;
    const char *last;  // kiptor's last record but one, PATH the OEM data file ("" for none)
    bool left;         // the file kiptor created is still there
};

void PrintTo(const FolderCase &c, std::ostream *os)
{
    *os << c.name;
}

class DryRunFolder : public ::testing::TestWithParam<FolderCase> {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP_DEVICES();
        SKIP_WITHOUT_EXT4();
    }
};

// The folder's inode flags set to flags (or cleared).
void set_folder_flags(const std::string &folder, int flags)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
    close(fd);
}

ProcessResult run_limited(const std::vector<std::string> &args, rlim_t limit)
{
    return run_process_prepared(args, [limit] {
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit fsize = {limit, limit};
        return setrlimit(RLIMIT_FSIZE, &fsize) == 0;
    });
}

std::string with_path(std::string text, const std::string &path)
{
    size_t at = text.find("PATH");
    return at == std::string::npos ? text : text.replace(at, 4, path);
}

// A read-only file system, an immutable folder and an append-only one
// (names made in it, none removed): kiptor says the kernel's own reason,
// and the plan says what kiptor does and leaves.
TEST_P(DryRunFolder, ANewFileIsCreatedAndRemovedAsTheFolderLets)
{
    const FolderCase &c = GetParam();
    ExtMount mount(8 << 20);
    const std::string folder = mount.path() + "/out";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/new.mbn";
    if (c.folder == FolderState::immutable)
        set_folder_flags(folder, FS_IMMUTABLE_FL);
    if (c.folder == FolderState::append_only)
        set_folder_flags(folder, FS_APPEND_FL);
    if (c.folder == FolderState::read_only)
        mount.remount_read_only();

    const std::vector<std::string> options = {"-d", "a2m", "-o", path};
    std::vector<std::string> inspect_args = {KIPTOR_INSPECT_BINARY, "--json"};
    inspect_args.insert(inspect_args.end(), options.begin(), options.end());
    json doc = json::parse(run_limited(inspect_args, c.limit).out, nullptr, false);
    std::vector<std::string> kiptor_args = {KIPTOR_BINARY};
    kiptor_args.insert(kiptor_args.end(), options.begin(), options.end());
    ProcessResult done = run_limited(kiptor_args, c.limit);
    const bool left = access(path.c_str(), F_OK) == 0;
    if (c.folder != FolderState::read_only)
        set_folder_flags(folder, 0);

    ASSERT_FALSE(doc.is_discarded());
    json flow = doc["plan"]["a2m"];
    EXPECT_EQ(done.status, c.status) << done.err;
    EXPECT_EQ(flow["status"], done.status) << flow.dump();
    EXPECT_EQ(left, c.left);
    if (c.status == 0) {
        EXPECT_THAT(std::string(flow["result"]), StartsWith("creates the OEM data file, status 0"));
        EXPECT_EQ(read_file(path), a2m_output(oem_area({})));
        return;
    }
    std::string records = "\n" + log_lines(done.err);
    EXPECT_THAT(records, HasSubstr("\n" + with_path(c.last, path) + "\n")) << done.err;
    EXPECT_EQ(flow["result"], last_record(done.err) + ", status 1");
    if (left) {
        EXPECT_EQ(read_file(path), Bytes());
    }
}

const rlim_t kShort = 700 * 1024;
const rlim_t kFileSize = OEM_DATA_FILE_HEADER_SIZE + SCL_SHARED_EFS_RAM_SIZE;

INSTANTIATE_TEST_SUITE_P(
    Cases, DryRunFolder,
    ::testing::Values(
        FolderCase{"read_only_remount", FolderState::read_only, RLIM_INFINITY, 1,
                   "Unable to open input file PATH.  Error 30: Read-only file system", false},
        FolderCase{"immutable_folder", FolderState::immutable, RLIM_INFINITY, 1,
                   "Unable to open input file PATH.  Error 1: Operation not permitted", false},
        FolderCase{"append_only_folder_over_limit", FolderState::append_only, kShort, 1,
                   "Could not remove PATH, which this run had created: Operation not permitted", true},
        FolderCase{"append_only_folder_one_byte_short", FolderState::append_only, kFileSize - 1, 1,
                   "Could not remove PATH, which this run had created: Operation not permitted", true},
        FolderCase{"append_only_folder_at_limit", FolderState::append_only, kFileSize, 0, "", true},
        FolderCase{"append_only_folder_no_limit", FolderState::append_only, RLIM_INFINITY, 0, "", true},
        FolderCase{"plain_folder_over_limit", FolderState::plain, kShort, 1,
                   "Removed PATH, which this run had created", false},
        FolderCase{"plain_folder_one_byte_short", FolderState::plain, kFileSize - 1, 1,
                   "Removed PATH, which this run had created", false}),
    [](const ::testing::TestParamInfo<FolderCase> &i) { return i.param.name; });

struct UnreservedCase {
    const char *name;
    const char *block;  // the file system's block size
    long spare;         // blocks free, once the previous file is cut, beyond what writing takes
    int status;
    bool previous = true;  // false: kiptor creates the file
};

void PrintTo(const UnreservedCase &c, std::ostream *os)
{
    *os << c.name;
}

class DryRunUnreserved : public ::testing::TestWithParam<UnreservedCase> {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP_DEVICES();
        SKIP_WITHOUT_EXT4();
    }
};

// On a file system without extents kiptor cannot reserve the file: it cuts
// the previous one to nothing and writes in place with the room left, the
// blocks that address the file's blocks taken from it too. The plan counts
// as the file system does: status, log and bytes left are kiptor's.
TEST_P(DryRunUnreserved, WritingInPlaceIsWhatKiptorDoes)
{
    const UnreservedCase &c = GetParam();
    ExtMount mount(16 << 20, {"-O", "^extents,^64bit", "-b", c.block});
    const std::string path = mount.path() + "/oemdata.mbn";
    const Bytes before = oem_area({{0, make_image(kStaName, 300)}});  // the area alone, m2a's input
    write_file(path, before);
    {
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        int reserved = fallocate(fd, 0, 0, OEM_DATA_FILE_SIZE);
        int err = errno;
        close(fd);
        ASSERT_EQ(reserved, -1);
        ASSERT_EQ(err, EOPNOTSUPP) << "a file without extents cannot be reserved";
    }
    // what the previous file gives back, and what the new one takes, as
    // the file system counts them
    const std::string probe = mount.path() + "/probe";
    write_file(probe, Bytes(OEM_DATA_FILE_SIZE, 1));
    free_bytes_after_sync(mount.path());
    struct stat old_file, new_file;
    ASSERT_EQ(stat(path.c_str(), &old_file), 0);
    ASSERT_EQ(stat(probe.c_str(), &new_file), 0);
    ASSERT_EQ(unlink(probe.c_str()), 0);
    if (!c.previous) {
        ASSERT_EQ(unlink(path.c_str()), 0);
        old_file.st_blocks = 0;
    }
    const int64_t block = std::stol(c.block);
    const int64_t leave = new_file.st_blocks * 512 - old_file.st_blocks * 512 + c.spare * block;
    ASSERT_GE(leave, 0);
    fill_leaving(mount.path(), static_cast<uint64_t>(leave));
    if (HasFatalFailure())
        return;

    PlanAndRun r = plan_then_run(path);
    ASSERT_TRUE(r.flow.is_object());
    const std::string result = r.flow["result"];
    const std::string in_place = path + " cannot be reserved, writing it in place";
    const std::string made = c.previous ? "writes the OEM data file in place" : "creates the OEM data file";
    EXPECT_EQ(r.done.status, c.status) << r.done.err;
    EXPECT_EQ(r.flow["status"], r.done.status) << r.flow.dump();
    EXPECT_THAT(r.done.err, HasSubstr("E/kiptor: " + in_place + "\n"));
    const Bytes written = a2m_output(oem_area({}));
    if (c.status == 0) {
        EXPECT_EQ(result, made + ", status 0; None of backup partitions.; " + in_place);
        EXPECT_EQ(read_file(path), written);
    } else if (!c.previous) {
        EXPECT_EQ(result, "Removed " + path + ", which this run had created, status 1");
        EXPECT_EQ(access(path.c_str(), F_OK), -1);
    } else {
        // the previous file is torn, as far as the room went
        const std::string failure = last_record(r.done.err);
        EXPECT_EQ(result, failure + ", status 1");
        ASSERT_THAT(failure, StartsWith("Error writing "));
        size_t area_bytes = std::stoul(failure.substr(strlen("Error writing ")));
        EXPECT_EQ(read_file(path), Bytes(written.begin(), written.begin() + OEM_DATA_FILE_HEADER_SIZE + area_bytes));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DryRunUnreserved,
    ::testing::Values(UnreservedCase{"blocks_4k_one_block_short", "4096", -1, 1},
                      UnreservedCase{"blocks_4k_room_enough", "4096", 0, 0},
                      UnreservedCase{"blocks_4k_one_block_to_spare", "4096", 1, 0},
                      // the file's blocks addressed through a double indirect tree
                      UnreservedCase{"blocks_1k_one_block_short", "1024", -1, 1},
                      UnreservedCase{"blocks_1k_room_enough", "1024", 0, 0},
                      UnreservedCase{"blocks_1k_one_block_to_spare", "1024", 1, 0},
                      // a new file in a folder without extents: no reservation either
                      UnreservedCase{"new_file_one_block_short", "4096", -1, 1, false},
                      UnreservedCase{"new_file_room_enough", "4096", 0, 0, false}),
    [](const ::testing::TestParamInfo<UnreservedCase> &i) { return i.param.name; });

class DryRunKeptBlocks : public ::testing::TestWithParam<long> {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP_DEVICES();
        SKIP_WITHOUT_EXT4();
    }
};

// ext4 keeps blocks back for its metadata that statvfs counts free but no
// file takes, root's neither (with no blocks kept for root, f_bfree less
// f_bavail): reserving a file that is all a hole fails as kiptor's does
// where only those are left for it. The parameter: blocks beyond the need.
TEST_P(DryRunKeptBlocks, ReservingLeavesWhatExt4Keeps)
{
    const long spare = GetParam();
    ExtMount mount(16 << 20, {"-b", "4096"});
    const std::string path = mount.path() + "/oemdata.mbn";
    write_file(path, Bytes());
    ASSERT_EQ(truncate(path.c_str(), OEM_DATA_FILE_SIZE), 0);
    struct statvfs fs;
    ASSERT_EQ(statvfs(mount.path().c_str(), &fs), 0);
    const uint64_t block = fs.f_frsize, kept = (fs.f_bfree - fs.f_bavail) * block;
    ASSERT_GT(kept, 0u) << "ext4 keeps blocks for its metadata";
    const uint64_t need = (OEM_DATA_FILE_SIZE + block - 1) / block * block;
    fill_leaving(mount.path(), kept + need + spare * static_cast<int64_t>(block));
    if (HasFatalFailure())
        return;

    PlanAndRun r = plan_then_run(path);
    ASSERT_TRUE(r.flow.is_object());
    const int status = spare < 0 ? 1 : 0;
    EXPECT_EQ(r.done.status, status) << r.done.err;
    EXPECT_EQ(r.flow["status"], r.done.status) << r.flow.dump();
    if (status != 0) {
        EXPECT_EQ(r.flow["result"], "Error reserving 0xc0028 bytes for " + path + ": No space left on device, status 1");
        EXPECT_EQ(read_file(path), Bytes(OEM_DATA_FILE_SIZE, 0));
    } else {
        EXPECT_EQ(read_file(path), a2m_output(oem_area({})));
    }
}

INSTANTIATE_TEST_SUITE_P(Spare, DryRunKeptBlocks, ::testing::Values(-1L, 0L, 1L));

// A file system mounted for one test in a folder of its own.
class FolderMount {
public:
    FolderMount(const std::string &type, const std::string &options)
    {
        char dir[] = "/tmp/kiptor-mount.XXXXXX";
        if (mkdtemp(dir) == nullptr)
            throw std::runtime_error("mkdtemp");
        base_ = dir;
        path_ = base_ + "/mnt";
        std::string opts = options;
        for (const char *layer : {"lower", "upper", "work"}) {
            mkdir((base_ + "/" + layer).c_str(), 0755);
            size_t at = opts.find(std::string("@") + layer);
            if (at != std::string::npos)
                opts.replace(at, strlen(layer) + 1, base_ + "/" + layer);
        }
        mkdir(path_.c_str(), 0755);
        mounted_ = mount(type.c_str(), path_.c_str(), type.c_str(), 0, opts.c_str()) == 0;
        error_ = mounted_ ? "" : strerror(errno);
    }
    ~FolderMount()
    {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
        run_process({"/bin/rm", "-rf", base_});
    }
    const std::string &path() const { return path_; }
    const std::string &error() const { return error_; }

private:
    std::string base_, path_, error_;
    bool mounted_;
};

struct ReservationCase {
    const char *name;
    const char *type;
    const char *options;  // @lower, @upper, @work: folders of the test's own
    bool in_place;        // kiptor cannot reserve: it writes in place
    bool untold;          // the plan cannot tell whether it can
};

void PrintTo(const ReservationCase &c, std::ostream *os)
{
    *os << c.name;
}

class DryRunReservation : public ::testing::TestWithParam<ReservationCase> {};

// Where the file system is known to reserve no space, the plan has kiptor
// write in place, as kiptor does; where it is not known (a file system
// stacked on another, a user-space one), the plan says so.
TEST_P(DryRunReservation, WhatTheFileSystemReservesIsToldOrNamedUnknown)
{
    const ReservationCase &c = GetParam();
    FolderMount mount(c.type, c.options);
    if (!mount.error().empty())
        GTEST_SKIP() << "no " << c.type << " can be mounted here: " << mount.error();
    const std::string path = mount.path() + "/oemdata.mbn";
    write_file(path, oem_area({{0, make_image(kStaName, 300)}}));

    PlanAndRun r = plan_then_run(path);
    ASSERT_TRUE(r.flow.is_object());
    const std::string in_place = path + " cannot be reserved, writing it in place";
    EXPECT_EQ(r.done.status, 0) << r.done.err;
    EXPECT_EQ(r.flow["status"], 0) << r.flow.dump();
    EXPECT_EQ(r.done.err.find(in_place) != std::string::npos, c.in_place) << r.done.err;
    EXPECT_EQ(r.flow["result"], "writes the OEM data file in place, status 0; None of backup partitions." +
                                    std::string(c.in_place ? "; " + in_place : ""));
    EXPECT_EQ(std::string(r.flow["unknown"]).find("file system reserves space") != std::string::npos, c.untold)
        << r.flow["unknown"];
    EXPECT_EQ(read_file(path), a2m_output(oem_area({})));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DryRunReservation,
    ::testing::Values(ReservationCase{"ramfs_reserves_nothing", "ramfs", "", true, false},
                      ReservationCase{"tmpfs_reserves", "tmpfs", "size=4m", false, false},
                      ReservationCase{"overlay_not_known", "overlay",
                                      "lowerdir=@lower,upperdir=@upper,workdir=@work", false, true}),
    [](const ::testing::TestParamInfo<ReservationCase> &i) { return i.param.name; });

// An OEM data file larger than a dry run holds (sparse, of DRY_RUN_MAX_FILE
// bytes and one more): kiptor packs into it and cuts it to its size; the
// plan does not guess but says it cannot tell, and reaches no named image.
// At the limit it is worked out, as kiptor does it.
class DryRunHeld : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override { SKIP_WITHOUT_LOOP_DEVICES(); }
};

TEST_P(DryRunHeld, AFileLargerThanADryRunHoldsIsNotGuessed)
{
    const uint64_t size = GetParam();
    const bool held = size <= DRY_RUN_MAX_FILE;
    Folder dir;
    LoopDevice p1(4096, partition_bytes(make_image(kStaName, 300), 4096));
    const std::string oem = dir / "big.mbn";
    write_file(oem, a2m_output(oem_area({{0, make_image(kStaName, 300)}})));
    ASSERT_EQ(truncate(oem.c_str(), static_cast<off_t>(size)), 0);
    const std::vector<std::string> options = {"-d", "a2m", "-b", "1:" + p1.path(), "-o", oem};
    std::vector<std::string> inspect_args = {KIPTOR_INSPECT_BINARY, "--json"};
    inspect_args.insert(inspect_args.end(), options.begin(), options.end());
    ProcessResult plan = run_process(inspect_args);
    json doc = json::parse(plan.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << plan.out << plan.err;
    const json &flow = doc["plan"]["a2m"];
    // the compare reads what kiptor reads of the file, at any size
    EXPECT_EQ(doc["plan"]["in_step"][0]["same"], true) << doc["plan"]["in_step"].dump();
    EXPECT_EQ(flow["result"], held ? "writes the OEM data file in place, status 0"
                                   : "could not be worked out: the OEM data file, of " + std::to_string(size) +
                                         " bytes, is larger than a dry run holds");
    EXPECT_EQ(flow["images"][0]["outcome"], held ? "moved" : "not_reached");
    struct stat st;
    ASSERT_EQ(stat(oem.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size) << "the plan changed the file";

    ProcessResult done = run_kiptor(options);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(read_file(oem), a2m_output(oem_area({{0, make_image(kStaName, 300)}})));
}

INSTANTIATE_TEST_SUITE_P(Size, DryRunHeld, ::testing::Values(DRY_RUN_MAX_FILE, DRY_RUN_MAX_FILE + 1));

// ---- ext4's own blocks for a reservation ----

struct RoomDoubtCase {
    const char *name;
    uint64_t size;
    std::vector<std::string> mkfs;
    bool scatter;      // free space in one-block holes
    uint64_t granule;  // what the file system allocates at a time
    bool clustered;    // clusters larger than blocks: no room is sure
};

void PrintTo(const RoomDoubtCase &c, std::ostream *os)
{
    *os << c.name;
}

class DryRunRoomDoubt : public ::testing::TestWithParam<RoomDoubtCase> {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP_DEVICES();
        SKIP_WITHOUT_EXT4();
    }
};

// Takes all but about keep bytes of the file system into the file at fd.
void take_all_but(const std::string &folder, int fd, uint64_t keep, uint64_t block)
{
    struct statvfs fs;
    ASSERT_EQ(statvfs(folder.c_str(), &fs), 0);
    uint64_t take = fs.f_bfree * block > keep ? fs.f_bfree * block - keep : 0;
    while (take > 0 && fallocate(fd, 0, 0, static_cast<off_t>(take)) != 0)
        take = take > 16 * block ? take - 16 * block : 0;
}

// Where ext4 takes blocks for a reservation besides the file's own (an
// extent tree over scattered free space; whole clusters larger than
// blocks), the plan claims nothing kiptor's run contradicts. From too little
// room up to plenty, a granule at a time: it says the reservation fails only
// where kiptor's fails, succeeds only where kiptor's succeeds, and names the
// rest as not known without writing, kiptor's failures among them. Where
// clusters are larger than blocks, it calls no room sure.
TEST_P(DryRunRoomDoubt, ThePlanClaimsNothingKiptorContradicts)
{
    const RoomDoubtCase &c = GetParam();
    ExtMount mount(c.size, c.mkfs);
    const std::string folder = mount.path(), path = folder + "/oemdata.mbn";
    struct statvfs fs;
    ASSERT_EQ(statvfs(folder.c_str(), &fs), 0);
    const uint64_t block = fs.f_frsize;
    const uint64_t need = (OEM_DATA_FILE_SIZE + block - 1) / block;
    if (c.scatter) {
        int filler = open((folder + "/filler").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(filler, 0);
        take_all_but(folder, filler, 0, block);
        for (uint64_t hole = 0; hole < need + need / 2; ++hole)
            ASSERT_EQ(fallocate(filler, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                static_cast<off_t>(2 * hole * block), static_cast<off_t>(block)),
                      0);
        close(filler);
    }
    int pad = open((folder + "/pad").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(pad, 0);
    take_all_but(folder, pad, need / 2 * block, block);
    struct stat st;
    ASSERT_EQ(fstat(pad, &st), 0);

    bool certain_failure = true, kiptor_failed_in_doubt = false, sure_success = false;
    int steps_after = 2;
    for (off_t size = st.st_size; size >= 0 && steps_after > 0;
         size -= static_cast<off_t>(certain_failure ? 16 * c.granule : c.granule)) {
        ASSERT_EQ(ftruncate(pad, size), 0);
        sync();
        PlanAndRun r = plan_then_run(path);
        unlink(path.c_str());
        ASSERT_TRUE(r.flow.is_object());
        const bool doubt = r.flow["unknown"].is_string() &&
                           r.flow["unknown"].get<std::string>().find("whether ext4 has room") != std::string::npos;
        const std::string at = "with the pad at " + std::to_string(size) + " bytes: " + r.flow.dump();
        if (certain_failure && r.flow["status"] != 1) {
            // back to the last certain failure, then a granule at a time
            certain_failure = false;
            ASSERT_EQ(fallocate(pad, 0, 0, size + static_cast<off_t>(16 * c.granule)), 0);
            size += static_cast<off_t>(16 * c.granule);
            continue;
        }
        if (r.flow["status"] == 1 || !doubt) {
            EXPECT_EQ(r.done.status, r.flow["status"]) << at;
        }
        if (c.clustered && r.flow["status"] == 0) {
            EXPECT_TRUE(doubt) << at;
        }
        kiptor_failed_in_doubt = kiptor_failed_in_doubt || (doubt && r.done.status == 1);
        sure_success = sure_success || (r.flow["status"] == 0 && !doubt);
        steps_after -= r.done.status == 0 && (c.clustered || !doubt) ? 1 : 0;
    }
    close(pad);
    EXPECT_EQ(steps_after, 0) << "kiptor never found the room enough";
    EXPECT_TRUE(kiptor_failed_in_doubt) << "no run where the counted room was enough and ext4's was not";
    EXPECT_EQ(sure_success, !c.clustered);
}

INSTANTIATE_TEST_SUITE_P(
    Ext4, DryRunRoomDoubt,
    ::testing::Values(RoomDoubtCase{"scattered_1k_blocks", 8 << 20,
                                    {"-b", "1024", "-O", "^has_journal,^resize_inode", "-N", "4096"}, true, 1024, false},
                      RoomDoubtCase{"bigalloc_64k_clusters", 16 << 20,
                                    {"-b", "4096", "-O", "bigalloc", "-C", "65536"}, false, 65536, true}),
    [](const ::testing::TestParamInfo<RoomDoubtCase> &i) { return i.param.name; });

// A new OEM data file needs an inode: where the file system has none left,
// kiptor's create fails with "No space left on device", and so does the
// plan's; with one left, both create it. The parameter: inodes left.
class DryRunInodes : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { SKIP_WITHOUT_TMPFS(); }
};

TEST_P(DryRunInodes, ANewFileTakesOneAsKiptorsCreateDoes)
{
    TmpfsMount mount(4 << 20, "nr_inodes=4");
    const std::string &folder = mount.path();
    struct statvfs fs;
    for (int i = 0; statvfs(folder.c_str(), &fs) == 0 && fs.f_ffree > static_cast<fsfilcnt_t>(GetParam()); ++i)
        write_file(folder + "/taken-" + std::to_string(i), Bytes());
    EXPECT_EQ(fs.f_ffree, static_cast<fsfilcnt_t>(GetParam()));
    const std::string path = folder + "/new.mbn";

    PlanAndRun r = plan_then_run(path);
    ASSERT_TRUE(r.flow.is_object());
    const int status = GetParam() == 0 ? 1 : 0;
    EXPECT_EQ(r.done.status, status) << r.done.err;
    EXPECT_EQ(r.flow["status"], status) << r.flow.dump();
    if (status != 0) {
        EXPECT_EQ(r.flow["result"], "Can't open oem data file " + path + "!, status 1");
        EXPECT_EQ(last_record(r.done.err), "Can't open oem data file " + path + "!");
    }
}

INSTANTIATE_TEST_SUITE_P(Left, DryRunInodes, ::testing::Values(0, 1));

// btrfs writes a rewritten block anew (copy-on-write): a reservation does
// not cover rewriting the blocks a file holds, so whether kiptor's write in
// place finds room is not known without writing, and the plan says so.
TEST(DryRunCopyOnWrite, WhetherARewriteFindsRoomIsNamedUnknown)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    if (access("/usr/sbin/mkfs.btrfs", X_OK) != 0 && access("/sbin/mkfs.btrfs", X_OK) != 0)
        GTEST_SKIP() << "mkfs.btrfs is not installed (btrfs-progs)";
    LoopDevice device(128 << 20);
    ProcessResult made = run_process({"/bin/sh", "-c", "PATH=/usr/sbin:/sbin:$PATH exec mkfs.btrfs -q -f \"$0\"",
                                      device.path()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::string folder;
    try {
        folder = mount_on_fresh_folder(device.path().c_str(), "btrfs", nullptr);
    } catch (const std::exception &e) {
        GTEST_SKIP() << "no btrfs can be mounted here: " << e.what();
    }
    const std::string path = folder + "/oemdata.mbn";
    write_file(path, a2m_output(oem_area({{0, make_image(kStaName, 300)}})));
    PlanAndRun r = plan_then_run(path);
    unmount_fresh_folder(folder);
    ASSERT_TRUE(r.flow.is_object());
    EXPECT_EQ(r.flow["status"], 0) << r.flow.dump();
    EXPECT_THAT(r.flow["unknown"].dump(), HasSubstr("whether the OEM data file's file system reserves space"));
    EXPECT_EQ(r.done.status, 0) << r.done.err;
}

}  // namespace
