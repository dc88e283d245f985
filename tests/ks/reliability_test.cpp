// Failures of real components: a device whose writes are lost at writeback,
// a full file system under the OEM data file, a file size limit, FIFOs where
// files or devices are expected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fault.h"
#include "kiptor_run.h"
#include "ks_test_util.h"
#include "loop_device.h"
#include "nv_bk_parti_lib.h"
#include "tmpfs.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the kiptor binary as a child process against real failing components (sparse loop devices
// over tiny tmpfs mounts, full tmpfs mounts, an injected fallocate fault, a file size limit set
// before exec, FIFOs) and checks its exit status, its stdout and stderr text, and what the files
// and devices hold afterwards. empty_pack and pattern give the expected and the recognisable
// contents the tests compare against. Each parameterised suite pairs a case struct with a PrintTo
// and a name lambda, so a failing case reports under its name field.
const size_t kFileSize = OEM_DATA_FILE_HEADER_SIZE + SCL_SHARED_EFS_RAM_SIZE;

// What a2m writes when no partition is named.
Bytes empty_pack()
{
    // An OEM area with no images, put through a2m_output: the expected file after a successful
    // pack given only -o (used at the in-place, fault and size limit tests).
    return a2m_output(oem_area({}));
}

// Bytes i * 7 + 3, truncated to unsigned char, e.g. byte 0 is 3, byte 1 is 10, byte 40 is 283 -
// 256 = 27; as 7 is odd the pattern repeats every 256 bytes. Its bytes cannot be mistaken for a
// zero fill or for a2m output.
Bytes pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    return bytes;
}

// ---- a partition whose writes are lost on their way to the device ----

struct LostWriteCase {
    // Used both by PrintTo and by the test name lambda, so it must be a valid test name.
    const char *name;
    uint64_t device_size;  // sparse, over a 64 KiB tmpfs
    std::string reason;    // the library's line before the flow's
};

// GoogleTest calls this to print the parameter in failure messages, here just its name.
void PrintTo(const LostWriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class FailingDevice : public ::testing::TestWithParam<LostWriteCase> {};

// The page cache takes every write; the backing file cannot. Whether the
// flush reports it or the loop driver calls the short backing write done,
// the image is not called written.
TEST_P(FailingDevice, UnpackReportsTheLostWriteAndGoesOn)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    SKIP_WITHOUT_TMPFS();
    const LostWriteCase &c = GetParam();
    // The tmpfs holds the sparse backing file of a larger device, so the page cache accepts writes
    // that the backing file cannot store.
    TmpfsMount small(64 * 1024);
    LoopDevice partition(c.device_size, {}, small.path());
    TempPath oem;
    oem.write(oem_area({{0, make_image(kStaName, 1000)}}));
    ProcessResult r =
        run_kiptor({"-d", "m2a", "-b", "1:" + partition.path(), "-o", oem.path()});
    // The run still exits 0: the lost write is reported and the tool carries on to its usual
    // success line.
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(c.reason));
    EXPECT_THAT(r.err, EndsWith("E/kiptor: Error on write nv backup file " + partition.path() +
                                "\nE/kiptor: return success.\n"));
    // No per-partition success line may be printed for the image that was lost.
    EXPECT_THAT(r.err, Not(HasSubstr("is successful")));
}

// The cases differ only in device size and in the library line expected before the flow's: at 1
// MiB the flush reports the error, at 256 KiB the loss is only seen when the data is read back.
INSTANTIATE_TEST_SUITE_P(
    Devices, FailingDevice,
    ::testing::Values(LostWriteCase{"flush_reports_it", 1024 * 1024, "E/kiptor: Error flushing fd "},
                      LostWriteCase{"loop_driver_calls_it_done", 256 * 1024,
                                    " reads back "}),
    [](const ::testing::TestParamInfo<LostWriteCase> &i) { return i.param.name; });

// ---- the OEM data file ----

class OemDataFileOnTmpfs : public ::testing::Test {
protected:
    // Skipping in SetUp skips every test of this fixture where tmpfs cannot be mounted.
    void SetUp() override { SKIP_WITHOUT_TMPFS(); }
};

TEST_F(OemDataFileOnTmpfs, PackOntoAFullFileSystemKeepsThePreviousFile)
{
    // 128 KiB holds the 100 KiB previous file but leaves no room to reserve the full output size,
    // so the reservation fails with ENOSPC.
    TmpfsMount full(128 * 1024);
    std::string path = full.path() + "/oemdata.mbn";
    Bytes previous = pattern(100 * 1024);
    write_file(path, previous);
    ProcessResult r = run_kiptor({"-o", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "E/kiptor: None of backup partitions.\n"
                     "E/kiptor: Error reserving 0xc0028 bytes for " + path +
                         ": No space left on device\n");
    // The reservation fails before any byte of the previous file is touched.
    EXPECT_EQ(read_file(path), previous);
}

TEST_F(OemDataFileOnTmpfs, PackOntoAFullFileSystemLeavesNoFileWhereNoneWas)
{
    TmpfsMount full(128 * 1024);
    std::string path = full.path() + "/oemdata.mbn";
    ProcessResult r = run_kiptor({"-o", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "E/kiptor: None of backup partitions.\n"
                     "E/kiptor: Error reserving 0xc0028 bytes for " + path +
                         ": No space left on device\n"
                     "E/kiptor: Removed " + path + ", which this run had created\n");
    struct stat st;
    // stat must fail: the file this run created is removed again.
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(OemDataFileOnTmpfs, PackOverALongerFileKeepsTheFileAndCutsIt)
{
    TmpfsMount roomy(4 * 1024 * 1024);
    std::string path = roomy.path() + "/oemdata.mbn";
    write_file(path, pattern(1024 * 1024));
    // An unusual mode, so the test can tell whether the file kept its mode or was recreated.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ProcessResult r = run_kiptor({"-o", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "E/kiptor: None of backup partitions.\nE/kiptor: return success.\n");
    EXPECT_EQ(read_file(path), empty_pack());
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The same inode shows the file was truncated and rewritten in place rather than replaced by a
    // new file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST(OemDataFile, PackWhereSpaceCannotBeReservedWritesInPlace)
{
    TempPath oem;
    // 5000 bytes past the output size, so the final comparison proves the file is also cut to
    // length.
    oem.write(pattern(kFileSize + 5000));
    // Makes fallocate fail with EOPNOTSUPP, which the tool takes as "cannot be reserved" and falls
    // back to writing in place.
    FaultRule unsupported = fault_rule(FaultCall::fallocate);
    unsupported.error = EOPNOTSUPP;
    ProcessResult r = run_kiptor_with_fault({"-o", oem.path()}, unsupported);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "E/kiptor: None of backup partitions.\nE/kiptor: " + oem.path() +
                         " cannot be reserved, writing it in place\nE/kiptor: return success.\n");
    EXPECT_EQ(oem.read(), empty_pack());
}

// ---- a file size limit (ulimit -f, an init service's rlimit) ----

// In a child about to run a program or body: a file size limit (soft and
// hard), SIGXFSZ as a new process has it.
bool limit_file_size(rlim_t limit)
{
    // Ignored signals stay ignored across exec, so the default is restored: a write past the limit
    // then kills the run with SIGXFSZ instead of failing with EFBIG.
    signal(SIGXFSZ, SIG_DFL);
    // Soft and hard limits are equal, so the child cannot raise its own soft limit.
    struct rlimit fsize = {limit, limit};
    return setrlimit(RLIMIT_FSIZE, &fsize) == 0;
}

ProcessResult run_kiptor_limited(rlim_t limit, std::vector<std::string> args)
{
    // run_process_prepared takes the full argv, program first.
    args.insert(args.begin(), KIPTOR_BINARY);
    // The lambda runs in the child before the program starts.
    return run_process_prepared(args, [&] { return limit_file_size(limit); });
}

// What stands at the OEM path before the run: nothing, an earlier pack, or a pattern shorter or
// longer than the output.
enum class Previous { none, a2m_output, shorter, longer };

struct LimitCase {
    const char *name;
    Previous previous;
    rlim_t limit;
    bool written;  // else refused, the previous file kept or none left
};

void PrintTo(const LimitCase &c, std::ostream *os)
{
    *os << c.name;
}

class PackUnderFileSizeLimit : public ::testing::TestWithParam<LimitCase> {};

// Previous::none yields an empty buffer, which the test does not write.
Bytes previous_file(Previous previous)
{
    switch (previous) {
    case Previous::a2m_output:
        return a2m_output(oem_area({{0, make_image(kStaName, 3000, 5)}}));
    case Previous::shorter:
        return pattern(100 * 1024);
    case Previous::longer:
        return pattern(1024 * 1024);
    case Previous::none:
        break;
    }
    return {};
}

// Formats as the tool's message does, lowercase with a 0x prefix and no padding, e.g. 700 * 1024
// gives "0xaf000".
std::string hex(unsigned long long value)
{
    char text[32];
    snprintf(text, sizeof(text), "0x%llx", value);
    return text;
}

TEST_P(PackUnderFileSizeLimit, KeepsThePreviousFileOrWritesItWhole)
{
    const LimitCase &c = GetParam();
    Folder dir;
    std::string path = dir / "oemdata.mbn";
    Bytes before = previous_file(c.previous);
    if (c.previous != Previous::none)
        write_file(path, before);
    ProcessResult r = run_kiptor_limited(c.limit, {"-o", path});
    // A limit at or above the output size lets the pack through, and any longer previous file is
    // cut to the new output.
    if (c.written) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path), empty_pack());
        return;
    }
    EXPECT_EQ(r.status, 1) << "128 + 25 is a run killed by SIGXFSZ";
    std::string refusal = "E/kiptor: None of backup partitions.\n"
                          "E/kiptor: Error reserving 0xc0028 bytes for " + path +
                          ": File too large (the file size limit is " + hex(c.limit) + " bytes)\n";
    // Without a previous file the refused run must also delete the file it created; with one, it
    // must leave its bytes as they were.
    if (c.previous == Previous::none) {
        EXPECT_EQ(r.err, refusal + "E/kiptor: Removed " + path + ", which this run had created\n");
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    } else {
        EXPECT_EQ(r.err, refusal);
        EXPECT_EQ(read_file(path), before);
    }
}

// The exact output size; cases at kNeeded - 1, kNeeded and kNeeded + 1 pin the boundary, so a
// limit equal to the size is enough.
const rlim_t kNeeded = kFileSize;

INSTANTIATE_TEST_SUITE_P(
    Limits, PackUnderFileSizeLimit,
    ::testing::Values(LimitCase{"new_file_one_byte_short", Previous::none, kNeeded - 1, false},
                      LimitCase{"new_file_ulimit_700", Previous::none, 700 * 1024, false},
                      LimitCase{"new_file_no_room_at_all", Previous::none, 0, false},
                      LimitCase{"new_file_exactly", Previous::none, kNeeded, true},
                      LimitCase{"new_file_one_byte_more", Previous::none, kNeeded + 1, true},
                      LimitCase{"a2m_output_one_byte_short", Previous::a2m_output, kNeeded - 1, false},
                      LimitCase{"a2m_output_ulimit_700", Previous::a2m_output, 700 * 1024, false},
                      LimitCase{"a2m_output_exactly", Previous::a2m_output, kNeeded, true},
                      LimitCase{"a2m_output_one_byte_more", Previous::a2m_output, kNeeded + 1, true},
                      LimitCase{"shorter_file_one_byte_short", Previous::shorter, kNeeded - 1, false},
                      LimitCase{"shorter_file_exactly", Previous::shorter, kNeeded, true},
                      LimitCase{"longer_file_one_byte_short", Previous::longer, kNeeded - 1, false},
                      LimitCase{"longer_file_exactly", Previous::longer, kNeeded, true}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return i.param.name; });

// Where space cannot be reserved the file is emptied and written in place:
// the limit is refused before it is emptied.
TEST(PackUnderFileSizeLimit, WhereSpaceCannotBeReservedTheFileIsNotEmptied)
{
    TempPath oem;
    Bytes before = a2m_output(oem_area({{0, make_image(kStaName, 3000, 5)}}));
    oem.write(before);
    FaultRule unsupported = fault_rule(FaultCall::fallocate);
    unsupported.error = EOPNOTSUPP;
    // Both the limit and the fallocate fault are set in the child; 126 is returned if setrlimit
    // fails there.
    ProcessResult r = run_kiptor_prepared({"-o", oem.path()}, [&] {
        if (!limit_file_size(700 * 1024))
            return 126;
        fault_arm(unsupported);
        return 0;
    });
    EXPECT_EQ(r.status, 1);
    // 0xaf000 is the 700 * 1024 limit set above.
    EXPECT_THAT(r.err, EndsWith(": File too large (the file size limit is 0xaf000 bytes)\n"));
    // The limit is checked before the in-place path empties the file, so the earlier pack survives
    // intact.
    EXPECT_EQ(oem.read(), before);
}

// A limit holds for regular files only: m2a writes a partition larger than
// it whole, and a regular file named as a partition still stops at the size
// query with its bytes as they were.
TEST(UnpackUnderFileSizeLimit, WritesDevicesWholeAndLeavesRegularFiles)
{
    Folder dir;
    Bytes image = make_image(kStaName, 20000, 3);
    write_file(dir / "area.mbn", oem_area({{0, image}}));
    write_file(dir / "file-partition", pattern(64 * 1024));
    // The 4096-byte limit is far below both the 64 KiB file and the image.
    ProcessResult r = run_kiptor_limited(4096, {"-d", "m2a", "-b", "1:" + dir / "file-partition",
                                                "-o", dir / "area.mbn"});
    EXPECT_EQ(r.status, 1);
    // A regular file fails the BLKGETSIZE64 size query, so the run stops as fatal before writing.
    EXPECT_EQ(r.out, "-b/-e optarg 1:" + dir / "file-partition" +
                         "\nfatal !ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)\n");
    EXPECT_EQ(read_file(dir / "file-partition"), pattern(64 * 1024));

    // Placed after the regular-file half, so that half still runs on hosts without loop devices.
    SKIP_WITHOUT_LOOP_DEVICES();
    LoopDevice device(64 * 1024, pattern(64 * 1024));
    // A device node under the test folder, named as the partition.
    std::string node = device.node_at(dir / "p1");
    r = run_kiptor_limited(4096, {"-d", "m2a", "-b", "1:" + node, "-o", dir / "area.mbn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("writing file " + node + " is successful.\n"));
    // The whole image and its partition layout reached the 64 KiB device despite the 4096-byte
    // limit.
    EXPECT_EQ(device.contents(), partition_bytes(image, 64 * 1024));
}

// ---- FIFOs never hold a run up ----

struct FifoCase {
    const char *name;
    bool fifo_is_oem_file;  // else the partition of id 1
    const char *direction;
    std::string out;        // the fatal line, if any
    std::string err_part;
};

void PrintTo(const FifoCase &c, std::ostream *os)
{
    *os << c.name;
}

class Fifo : public ::testing::TestWithParam<FifoCase> {};

TEST_P(Fifo, FailsAtTheUsualCheckWithoutWaiting)
{
    const FifoCase &c = GetParam();
    TempPath fifo, oem;
    // Opening a FIFO blocks until the other end opens, so a run that opens it as it would a file
    // would hang.
    ASSERT_EQ(mkfifo(fifo.path().c_str(), 0600), 0);
    oem.write(oem_area({{0, make_image(kStaName, 100)}}));
    const std::string &oem_path = c.fifo_is_oem_file ? fifo.path() : oem.path();
    // timeout ends a blocked run after 20 seconds with status 124, so the suite fails instead of
    // hanging.
    std::vector<std::string> args = {"/usr/bin/timeout", "20", KIPTOR_BINARY, "-d", c.direction,
                                     "-o", oem_path};
    if (!c.fifo_is_oem_file) {
        args.push_back("-b");
        args.push_back("1:" + fifo.path());
    }
    ProcessResult r = run_process(args);
    EXPECT_EQ(r.status, 1) << "124 is a run that waited until timeout ended it";
    EXPECT_THAT(r.out, EndsWith(c.out));
    EXPECT_THAT(r.err, HasSubstr(c.err_part));
}

// Only packing into a FIFO is refused as not a regular file; the other three cases fail at the
// size checks the tool applies to any input, with err_part a piece of the stderr text.
INSTANTIATE_TEST_SUITE_P(
    Paths, Fifo,
    ::testing::Values(
        FifoCase{"pack_into_fifo", true, "a2m", "",
                 "is not a regular file: the OEM data file is not written there\n"},
        FifoCase{"unpack_from_fifo", true, "m2a", "fatal SCL_SHARED_EFS_RAM_SIZE == sbuf.st_size\n",
                 "line 605 function read_validate_oem_data_file"},
        FifoCase{"pack_from_fifo_partition", false, "a2m",
                 "fatal !ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)\n",
                 "line 434 function read_validate_nv_backup_file"},
        FifoCase{"unpack_into_fifo_partition", false, "m2a",
                 "fatal !ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)\n",
                 "line 525 function write_validate_nv_backup_file"}),
    [](const ::testing::TestParamInfo<FifoCase> &i) { return i.param.name; });

}  // namespace
