// Failures of real components: a device whose writes are lost at writeback,
// a full file system under the OEM data file, FIFOs where files or devices
// are expected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>

#include <string>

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

const size_t kFileSize = OEM_DATA_FILE_HEADER_SIZE + SCL_SHARED_EFS_RAM_SIZE;

// What a2m writes when no partition is named.
Bytes empty_pack()
{
    return a2m_output(oem_area({}));
}

Bytes pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    return bytes;
}

// ---- a partition whose writes are lost on their way to the device ----

struct LostWriteCase {
    const char *name;
    uint64_t device_size;  // sparse, over a 64 KiB tmpfs
    std::string reason;    // the library's line before the flow's
};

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
    TmpfsMount small(64 * 1024);
    LoopDevice partition(c.device_size, {}, small.path());
    TempPath oem;
    oem.write(oem_area({{0, make_image(kStaName, 1000)}}));
    ProcessResult r =
        run_kiptor({"-d", "m2a", "-b", "1:" + partition.path(), "-o", oem.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(c.reason));
    EXPECT_THAT(r.err, EndsWith("E/kiptor: Error on write nv backup file " + partition.path() +
                                "\nE/kiptor: return success.\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("is successful")));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, FailingDevice,
    ::testing::Values(LostWriteCase{"flush_reports_it", 1024 * 1024, "E/kiptor: Error flushing fd "},
                      LostWriteCase{"loop_driver_calls_it_done", 256 * 1024,
                                    " reads back "}),
    [](const ::testing::TestParamInfo<LostWriteCase> &i) { return i.param.name; });

// ---- the OEM data file ----

class OemDataFileOnTmpfs : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_TMPFS(); }
};

TEST_F(OemDataFileOnTmpfs, PackOntoAFullFileSystemKeepsThePreviousFile)
{
    TmpfsMount full(128 * 1024);
    std::string path = full.path() + "/oemdata.mbn";
    Bytes previous = pattern(100 * 1024);
    write_file(path, previous);
    ProcessResult r = run_kiptor({"-o", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "E/kiptor: None of backup partitions.\n"
                     "E/kiptor: Error reserving 0xc0028 bytes for " + path +
                         ": No space left on device\n");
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
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(OemDataFileOnTmpfs, PackOverALongerFileKeepsTheFileAndCutsIt)
{
    TmpfsMount roomy(4 * 1024 * 1024);
    std::string path = roomy.path() + "/oemdata.mbn";
    write_file(path, pattern(1024 * 1024));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ProcessResult r = run_kiptor({"-o", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "E/kiptor: None of backup partitions.\nE/kiptor: return success.\n");
    EXPECT_EQ(read_file(path), empty_pack());
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST(OemDataFile, PackWhereSpaceCannotBeReservedWritesInPlace)
{
    TempPath oem;
    oem.write(pattern(kFileSize + 5000));
    FaultRule unsupported = fault_rule(FaultCall::fallocate);
    unsupported.error = EOPNOTSUPP;
    ProcessResult r = run_kiptor_with_fault({"-o", oem.path()}, unsupported);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "E/kiptor: None of backup partitions.\nE/kiptor: " + oem.path() +
                         " cannot be reserved, writing it in place\nE/kiptor: return success.\n");
    EXPECT_EQ(oem.read(), empty_pack());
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
    ASSERT_EQ(mkfifo(fifo.path().c_str(), 0600), 0);
    oem.write(oem_area({{0, make_image(kStaName, 100)}}));
    const std::string &oem_path = c.fifo_is_oem_file ? fifo.path() : oem.path();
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
