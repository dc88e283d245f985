/*
 * Tests the NV backup partition library's write and read checks. Argument checks and a size query
 * on a regular file run as death tests: each expects exit code 1 and exactly one assertion line on
 * stderr. The other tests use loop devices. A 1024-byte partition holds the image, a zero fill and
 * a two-byte CRC in its last bytes, the layout partition_bytes builds. Each test writes it with
 * write_validate_nv_backup_file or reads it with read_validate_nv_backup_file, and FdCapture
 * collects stderr so the log can be compared exactly. ScopedFault rules injected at libc calls
 * show that each failure is logged, returns 1 and hands back no buffer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "capture.h"
#include "fault.h"
#include "ks_test_util.h"
#include "loop_device.h"
#include "nv_bk_parti_lib.h"

namespace {

using ::testing::ExitedWithCode;

// Builds the exact stderr text of a failed library assertion. Only the expression, the line in
// ks/nv_bk_parti_lib and the function vary, so a moved assertion line changes these expectations.
std::string fatal_log(const std::string &expression, int line, const std::string &function)
{
    // The text is compared with Eq, not as a substring, so every character, including the trailing
    // newline, must match.
    return "E/kiptor: ERROR: function: kiptor_real_assert:96 assertion failed \"" + expression +
           "\" file \"ks/nv_bk_parti_lib\" line " + std::to_string(line) + " function " +
           function + "\n";
}

// Opens the path on construction and closes it on destruction, so a descriptor is released even
// when an ASSERT returns early.
struct Fd {
    explicit Fd(const std::string &path, int flags = O_RDWR) : fd(open(path.c_str(), flags)) {}
    ~Fd()
    {
        // When open failed, fd holds -1 and nothing is closed.
        if (fd >= 0)
            close(fd);
    }
    int fd;
};

// ---- argument checks, no device needed ----

struct ArgumentCheck {
    // Used as the test name, so it must be unique within the table and a valid identifier.
    const char *name;
    // Makes exactly one bad call. It runs in the death-test child, so the assertion it trips ends
    // only that process.
    void (*call)();
    const char *expression;
    int line;
    const char *function;
};

// Has static storage and so starts zeroed. It serves as a non-null payload when only the
// descriptor or the length is bad.
unsigned char some_bytes[64];

const ArgumentCheck kArgumentChecks[] = {
    {"read_null_buf", [] { read_validate_nv_backup_file(0, 1, nullptr); }, "buf != NULL && fd >= 0",
     432, "read_validate_nv_backup_file"},
    {"read_bad_fd",
     [] {
         // Left uninitialised on purpose: only its address is passed, and the fd of -1 trips the
         // assertion before the pointer is used.
         unsigned char *buf;
         read_validate_nv_backup_file(-1, 1, &buf);
     },
     "buf != NULL && fd >= 0", 432, "read_validate_nv_backup_file"},
    {"write_null_buf", [] { write_validate_nv_backup_file(0, nullptr, 10); }, "buf != NULL", 519,
     "write_validate_nv_backup_file"},
    {"write_bad_fd", [] { write_validate_nv_backup_file(-1, some_bytes, 10); }, "fd >= 0", 520,
     "write_validate_nv_backup_file"},
    {"write_zero_len", [] { write_validate_nv_backup_file(0, some_bytes, 0); }, "len != 0", 521,
     "write_validate_nv_backup_file"},
    {"zero_fill_nothing", [] { nv_add_trailing_zero(1, 0); }, "(size != 0) && (fd >= 0)", 965,
     "nv_add_trailing_zero"},
    {"zero_fill_bad_fd", [] { nv_add_trailing_zero(-1, 5); }, "(size != 0) && (fd >= 0)", 965,
     "nv_add_trailing_zero"},
};

// Suites whose names end in DeathTest are run first by googletest, before other threads exist in
// the process.
class PartitionArgumentDeathTest : public ::testing::TestWithParam<ArgumentCheck> {};

TEST_P(PartitionArgumentDeathTest, StopsTheProcess)
{
    // Taken by reference: the parameter lives as long as the test.
    const ArgumentCheck &c = GetParam();
    // The child must exit with status 1, and its stderr must be the single assertion line and
    // nothing else.
    EXPECT_EXIT(c.call(), ExitedWithCode(1),
                ::testing::Eq(fatal_log(c.expression, c.line, c.function)));
}

// The generator names each instance after its row, such as
// Checks/PartitionArgumentDeathTest.StopsTheProcess/write_zero_len.
INSTANTIATE_TEST_SUITE_P(Checks, PartitionArgumentDeathTest, ::testing::ValuesIn(kArgumentChecks),
                         [](const ::testing::TestParamInfo<ArgumentCheck> &i) { return i.param.name; });

TEST(PartitionRegularFileDeathTest, SizeQueryFailsOnReadAndWrite)
{
    TempPath file;
    // The file holds a well-formed partition, so the only thing that can stop the calls is the
    // size query.
    file.write(partition_bytes(make_image(kStaName, 100), 1024));
    EXPECT_EXIT(
        {
            Fd f(file.path());
            unsigned char *buf = nullptr;
            read_validate_nv_backup_file(f.fd, 1, &buf);
        },
        ExitedWithCode(1),
        ::testing::Eq(fatal_log("!ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)", 434,
                                "read_validate_nv_backup_file")));
    // A fresh Fd is opened in each death-test child, so the two checks share no descriptor.
    EXPECT_EXIT(
        {
            Fd f(file.path());
            write_validate_nv_backup_file(f.fd, some_bytes, sizeof(some_bytes));
        },
        ExitedWithCode(1),
        ::testing::Eq(fatal_log("!ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)", 525,
                                "write_validate_nv_backup_file")));
}

// ---- real block devices ----

class BackupPartition : public ::testing::Test {
protected:
    // The derived fixtures WriteValidation, ReadValidation, PartitionFault and
    // BackupPartitionDeathTest inherit this skip as well.
    void SetUp() override { SKIP_WITHOUT_LOOP_DEVICES(); }
};

TEST_F(BackupPartition, WriteZeroFillsSealsAndReadsBack)
{
    // The 0xAA fill makes any byte left unwritten show up against the zeros expected.
    LoopDevice device(1024, Bytes(1024, 0xAA));
    Bytes image = make_image(kStaName, 100);
    {
        Fd f(device.path());
        FdCapture log(2);
        // The write returns 0 only after the whole sequence has passed: image, zero fill, CRC and
        // read-back.
        ASSERT_EQ(write_validate_nv_backup_file(f.fd, image.data(), 100), 0);
        // 1024 − 100 − 2 = 922 zero bytes lie between the image and the two CRC bytes at the end.
        EXPECT_EQ(log.text(), "E/kiptor: enter nv_add_trailing_zero, fd " + std::to_string(f.fd) +
                                  ", size 922.\n");
        // After the write, the file offset rests at the end of the partition.
        EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), 1024);
    }
    Bytes now = device.contents();
    EXPECT_EQ(now, partition_bytes(image, 1024));
    // Bytes 100 through 1021 are zero; the last two bytes, 1022 and 1023, hold the CRC.
    EXPECT_EQ(Bytes(now.begin() + 100, now.begin() + 1022), Bytes(922, 0));

    // Opened read-only, to show that reading needs no write access.
    Fd f(device.path(), O_RDONLY);
    unsigned char *buf = nullptr;
    FdCapture log(2);
    // Id 1 expects the image name kStaName, which make_image put into the header above.
    ASSERT_EQ(read_validate_nv_backup_file(f.fd, 1, &buf), 0);
    // On success the read hands back a buffer that the caller releases with free.
    std::unique_ptr<unsigned char, decltype(&free)> owned(buf, free);
    // 0x400 is the whole 1024-byte device, over which the CRC is checked.
    EXPECT_EQ(log.text(), "E/kiptor: CRC length 0x400 bytes\n");
    EXPECT_EQ(Bytes(buf, buf + 1024), now);
}

// A read or write that moves fewer bytes than asked is no error: the rest
// follows in further calls, whatever the sizes.
TEST_F(BackupPartition, ShortTransfersAreContinuedToTheEnd)
{
    Bytes image = make_image(kStaName, 100);
    // A single byte, a few bytes, and almost half of the 2048-byte device: the loop that continues
    // short transfers must reach the end at each size.
    for (size_t short_count : {1u, 7u, 1000u}) {
        LoopDevice device(2048, Bytes(2048, 0xAA));
        {
            Fd f(device.path());
            FaultRule rule = fault_rule(FaultCall::write, 0, false, short_count);
            // Binding the rule to this descriptor keeps the fault from touching other file
            // activity in the test process.
            rule.fd = f.fd;
            ScopedFault fault(rule);
            ASSERT_EQ(write_validate_nv_backup_file(f.fd, image.data(), 100), 0) << short_count;
            // A 100-byte image, a zero fill and a CRC take at least three writes even without the
            // fault, so a count above two shows that the calls were matched.
            EXPECT_GT(fault_matches(), 2) << short_count;
        }
        EXPECT_EQ(device.contents(), partition_bytes(image, 2048)) << short_count;

        Fd f(device.path(), O_RDONLY);
        FaultRule rule = fault_rule(FaultCall::read, 0, false, short_count);
        rule.fd = f.fd;
        unsigned char *buf = nullptr;
        {
            ScopedFault fault(rule);
            ASSERT_EQ(read_validate_nv_backup_file(f.fd, 1, &buf), 0) << short_count;
            // Reading 2048 bytes in pieces of short_count needs at least ceil(2048 / short_count)
            // calls, for example (2048 + 6) / 7 = 293 for 7, or 3 for 1000.
            EXPECT_GE(fault_matches(), static_cast<int>((2048 + short_count - 1) / short_count));
        }
        // The buffer is taken over only after the fault scope has closed, so free runs without the
        // rule in place.
        std::unique_ptr<unsigned char, decltype(&free)> owned(buf, free);
        EXPECT_EQ(Bytes(buf, buf + 2048), partition_bytes(image, 2048)) << short_count;
    }
}

// 512 − 510 − 2 = 0 leaves nothing to fill. nv_add_trailing_zero asserts size != 0, so the writer
// must skip it entirely, which the empty log shows.
TEST_F(BackupPartition, ExactFitGetsNoZeroFill)
{
    LoopDevice device(512, Bytes(512, 0xAA));
    Bytes image = make_image(kDycName, 510);
    Fd f(device.path());
    FdCapture log(2);
    ASSERT_EQ(write_validate_nv_backup_file(f.fd, image.data(), 510), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(device.contents(), partition_bytes(image, 512));
}

// 600 image bytes plus 2 CRC bytes need 602, more than the 512 the partition holds (0x200), so the
// write is refused before any byte is written.
TEST_F(BackupPartition, TooSmallPartitionIsLeftUntouched)
{
    LoopDevice device(512, Bytes(512, 0xAA));
    Bytes image = make_image(kStaName, 600);
    Fd f(device.path());
    FdCapture log(2);
    EXPECT_EQ(write_validate_nv_backup_file(f.fd, image.data(), 600), 1);
    EXPECT_EQ(log.text(), "E/kiptor: partition size is little than expected: 0x200(e), 602.\n");
    // The refused write leaves the 0xAA fill intact.
    EXPECT_EQ(device.contents(), Bytes(512, 0xAA));
}

// The image written must be valid in the partition: at least its header
// long, and ending before the CRC. Anything else leaves the partition as it
// was.
struct WriteCase {
    // Becomes the test name.
    const char *name;
    // The image length passed to the write.
    uint32_t len;
    // The expected return value: 0 when written, 1 when refused.
    int result;
    std::string log;  // "%d" stands for the descriptor
};

// Inherits BackupPartition, so every row is skipped when loop devices are missing.
class WriteValidation : public BackupPartition, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteValidation, WritesOnlyAnImageValidInThePartition)
{
    const WriteCase &c = GetParam();
    LoopDevice device(512, Bytes(512, 0xAA));
    Bytes image = make_image(kStaName, c.len);
    Fd f(device.path());
    FdCapture log(2);
    EXPECT_EQ(write_validate_nv_backup_file(f.fd, image.data(), c.len), c.result);
    std::string expected = c.log;
    // Only the first "%d" is replaced; each log in this table holds at most one.
    size_t at = expected.find("%d");
    if (at != std::string::npos)
        expected.replace(at, 2, std::to_string(f.fd));
    // Rows that reach the zero fill pin only its first words, since the fd and fill size follow in
    // the same line.
    EXPECT_THAT(log.text(), ::testing::StartsWith(expected));
    // Only the first c.len bytes of image are compared; a refused write must leave every byte as
    // 0xAA.
    EXPECT_EQ(device.contents(), c.result == 0 ? partition_bytes(Bytes(image.begin(), image.begin() + c.len), 512)
                                               : Bytes(512, 0xAA));
}

// On this 512-byte device an image must be at least 60 bytes and at most 510, since 510 + 2 = 512.
// So 59 and 511 are the first sizes refused on each side.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WriteValidation,
    ::testing::Values(
        WriteCase{"one_byte", 1, 1, "E/kiptor: Image size 1 is shorter than its 60-byte header: fd %d is not written\n"},
        WriteCase{"one_short_of_a_header", 59, 1,
                  "E/kiptor: Image size 59 is shorter than its 60-byte header: fd %d is not written\n"},
        WriteCase{"a_header", 60, 0, "E/kiptor: enter nv_add_trailing_zero"},
        WriteCase{"one_before_crc", 509, 0, "E/kiptor: enter nv_add_trailing_zero"},
        WriteCase{"up_to_crc", 510, 0, ""},
        WriteCase{"into_crc", 511, 1, "E/kiptor: partition size is little than expected: 0x200(e), 513.\n"},
        WriteCase{"whole_partition", 512, 1,
                  "E/kiptor: partition size is little than expected: 0x200(e), 514.\n"}),
    [](const ::testing::TestParamInfo<WriteCase> &i) { return i.param.name; });

struct ReadCase {
    const char *name;
    // The name written into the image header. For ids 1 and 2 it must match exactly.
    std::string image_name;
    // The partition id passed to the read.
    unsigned id;
    // When set, one byte is flipped after the CRC was computed.
    bool garbage;
    int result;
    // What follows the CRC length line in the log.
    std::string log_tail;
    // The image size stated in the header and given to make_image; 200 leaves a valid image in the
    // 1024-byte partition.
    uint32_t parti_size = 200;
};

class ReadValidation : public BackupPartition, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadValidation, ChecksCrcThenName)
{
    const ReadCase &c = GetParam();
    Bytes content = partition_bytes(make_image(c.image_name, c.parti_size), 1024);
    if (c.garbage)
        content[500] ^= 0xFF;
    LoopDevice device(1024, content);
    Fd f(device.path(), O_RDONLY);
    unsigned char sentinel = 0;
    // buf points at a local sentinel, so a failed read that wrote to buf would show at the check
    // below.
    unsigned char *buf = &sentinel;
    FdCapture log(2);
    EXPECT_EQ(read_validate_nv_backup_file(f.fd, c.id, &buf), c.result);
    if (c.result == 0) {
        EXPECT_EQ(Bytes(buf, buf + 1024), content);
        free(buf);
    } else {
        // A refused read must leave the caller's pointer unchanged.
        EXPECT_EQ(buf, &sentinel);
    }
    std::string tail = c.log_tail;
    if (c.garbage) {
        char crc[32];
        // The error line ends with the CRC computed over the damaged bytes, so the test recomputes
        // it with crc_over.
        snprintf(crc, sizeof(crc), "0x%x\n", crc_over(content));
        tail += crc;
    }
    // Every read logs the CRC length first, even one later refused for its name or size.
    EXPECT_EQ(log.text(), "E/kiptor: CRC length 0x400 bytes\n" + tail);
}

// Names are compared in full (one character more or less fails); id 3 checks no name. parti_size
// must be at least 60 and at most 1022, where the CRC of a 1024-byte partition begins.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadValidation,
    ::testing::Values(ReadCase{"dyc_as_1", kDycName, 1, false, 1, "E/kiptor: Partition name missmatch!\n"},
                      ReadCase{"sta_as_2", kStaName, 2, false, 1, "E/kiptor: Partition name missmatch!\n"},
                      ReadCase{"longer_name", "VESK_STA_NVBKX", 1, false, 1,
                               "E/kiptor: Partition name missmatch!\n"},
                      ReadCase{"shorter_name", "VESK_STA_NVB", 1, false, 1,
                               "E/kiptor: Partition name missmatch!\n"},
                      ReadCase{"other_id_skips_name", "anything", 3, false, 0, ""},
                      ReadCase{"dyc_as_2", kDycName, 2, false, 0, ""},
                      ReadCase{"garbage", kStaName, 1, true, 1, "E/kiptor: Error check CRC "},
                      // an image shorter than its own header is no image
                      ReadCase{"parti_size_0", kStaName, 1, false, 1,
                               "E/kiptor: Partition image size 0 is shorter than its 60-byte header!\n", 0},
                      ReadCase{"parti_size_30", kDycName, 2, false, 1,
                               "E/kiptor: Partition image size 30 is shorter than its 60-byte header!\n", 30},
                      ReadCase{"parti_size_59", kStaName, 1, false, 1,
                               "E/kiptor: Partition image size 59 is shorter than its 60-byte header!\n", 59},
                      ReadCase{"parti_size_60", kStaName, 1, false, 0, "", 60},
                      // the image ends before the partition's CRC, at the latest where it starts
                      ReadCase{"parti_size_one_before_crc", kStaName, 1, false, 0, "", 1021},
                      ReadCase{"parti_size_up_to_crc", kDycName, 2, false, 0, "", 1022},
                      ReadCase{"parti_size_into_crc", kStaName, 1, false, 1,
                               "E/kiptor: Partition image size 1023 reaches into the CRC of its "
                               "0x400-byte partition!\n", 1023},
                      ReadCase{"parti_size_whole_partition", kDycName, 2, false, 1,
                               "E/kiptor: Partition image size 1024 reaches into the CRC of its "
                               "0x400-byte partition!\n", 1024}),
    [](const ::testing::TestParamInfo<ReadCase> &i) { return i.param.name; });

// The DeathTest suffix makes googletest run these tests first, before other threads exist.
class BackupPartitionDeathTest : public BackupPartition {};

// The CRC is built after the header was changed, so it passes. The assertion fires later, after
// the CRC line has been logged.
TEST_F(BackupPartitionDeathTest, IntactPartitionShorterThanItsPartiSizeStops)
{
    Bytes image = make_image(kStaName, 100);
    // The 4096 written at byte 40 is the parti_size the read then asserts against, as the failing
    // expression shows, and it is larger than the 1024-byte device.
    put_le32(image, 40, 4096);
    LoopDevice device(1024, partition_bytes(image, 1024));
    EXPECT_EXIT(
        {
            Fd f(device.path(), O_RDONLY);
            unsigned char *buf;
            read_validate_nv_backup_file(f.fd, 1, &buf);
        },
        ExitedWithCode(1),
        ::testing::Eq("E/kiptor: CRC length 0x400 bytes\n" +
                      fatal_log("(unsigned long)num_bytes >= image_h_p->parti_size", 485,
                                "read_validate_nv_backup_file")));
}

TEST_F(BackupPartitionDeathTest, DeviceLargerThan32BitsIsRefused)
{
    // 4 GiB plus 512 bytes, one partition past what 32 bits can count: 0x100000200.
    const uint64_t size = 0x100000000ull + 512;
    LoopDevice device(size);
    {
        Fd f(device.path(), O_RDONLY);
        unsigned char *buf = nullptr;
        FdCapture log(2);
        // Reading does not abort here: it logs a short read against the full size, returns 1 and
        // allocates nothing.
        EXPECT_EQ(read_validate_nv_backup_file(f.fd, 1, &buf), 1);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(log.text(), "E/kiptor: Error reading 512 bytes < 0x100000200\n");
    }
    EXPECT_EXIT(
        {
            Fd f(device.path());
            write_validate_nv_backup_file(f.fd, some_bytes, sizeof(some_bytes));
        },
        ExitedWithCode(1),
        ::testing::Eq(fatal_log("file_size_in_bytes <= VESK_NV_BK_MAX_PARTI_SIZE", 527,
                                "write_validate_nv_backup_file")));
}

// ---- failures injected at the libc boundary ----

struct InjectedFault {
    // Becomes the test name.
    const char *name;
    bool reading;  // read_validate, else write_validate of a 100-byte image
    // Its fd is replaced by the test's descriptor, except for malloc rules.
    FaultRule rule;
    std::string log;  // "%d" stands for the descriptor
};

class PartitionFault : public BackupPartition, public ::testing::WithParamInterface<InjectedFault> {};

TEST_P(PartitionFault, IsReportedAndFails)
{
    const InjectedFault &c = GetParam();
    Bytes image = make_image(kStaName, 100);
    LoopDevice device(1024, partition_bytes(image, 1024));
    // A read-only descriptor for reads shows that reading needs no write access.
    Fd f(device.path(), c.reading ? O_RDONLY : O_RDWR);
    FaultRule r = c.rule;
    // A malloc failure concerns no descriptor, so its rule keeps the fd it was built with.
    if (r.call != FaultCall::malloc)
        r.fd = f.fd;
    // Write rows never set buf; read rows must leave it null when they fail.
    unsigned char *buf = nullptr;
    FdCapture log(2);
    {
        ScopedFault fault(r);
        errno = 0;  // a short transfer leaves errno as it was
        int result = c.reading ? read_validate_nv_backup_file(f.fd, 1, &buf)
                               : write_validate_nv_backup_file(f.fd, image.data(), 100);
        EXPECT_EQ(result, 1);
    }
    EXPECT_EQ(buf, nullptr);
    std::string expected = c.log;
    // Every "%d" is replaced, since some rows name the fd twice, such as kEnter followed by the
    // trailing-zero line.
    for (size_t at; (at = expected.find("%d")) != std::string::npos;)
        expected.replace(at, 2, std::to_string(f.fd));
    std::string got = log.text();
    // CRC lines carry the value reached so far: their shape is checked
    for (const char *crc_line : {"Error in CRC gen 0x", "reads back with a broken CRC: check 0x"}) {
        size_t at = got.find(crc_line);
        if (at != std::string::npos)
            got.replace(at, got.find('\n', at) - at, std::string(crc_line) + "?");
    }
    EXPECT_EQ(got, expected);
}

// Logged as the zero fill starts: 1024 − 100 − 2 = 922, so each row that fails after the image
// write begins with it.
const char kEnter[] = "E/kiptor: enter nv_add_trailing_zero, fd %d, size 922.\n";

// Counting matched calls from 0, the rows expose the order of the write path, as their logs show:
// seek 0, image write 0, fill write 1, seek 1 and a 1022-byte read 0 for the CRC, CRC write 2,
// then seek 2 and read 1 for the read-back. 0x64 is 100 and 0x39a is 922; errno 5 is EIO.
INSTANTIATE_TEST_SUITE_P(
    Rows, PartitionFault,
    ::testing::Values(
        InjectedFault{"read_alloc", true, fault_rule(FaultCall::malloc, 0, true, 0, 1024),
                      "E/kiptor: Memory allocation failure: Cannot allocate memory\n"},
        InjectedFault{"read_fails", true, fault_rule(FaultCall::read),
                      "E/kiptor: Error reading -1 bytes < 0x400\n"},
        InjectedFault{"read_short_then_error", true, short_then_fail_rule(FaultCall::read, 1000),
                      "E/kiptor: Error reading 1000 bytes < 0x400\n"},
        InjectedFault{"write_seek", false, fault_rule(FaultCall::lseek64),
                      "E/kiptor: Error seeking 0 bytes in fd %d. ret=-1 errno=5\n"},
        InjectedFault{"image_write_short_then_error", false,
                      short_then_fail_rule(FaultCall::write, 50),
                      "E/kiptor: Error writing 50 bytes != 0x64\n"},
        InjectedFault{"image_write_fails", false, fault_rule(FaultCall::write),
                      "E/kiptor: Error writing -1 bytes != 0x64\n"},
        InjectedFault{"zero_fill_fails", false, fault_rule(FaultCall::write, 1),
                      std::string(kEnter) +
                          "E/kiptor: Write fd %d trailing zero failed! ret: -1, error code "
                          "Input/output error, write_size:0x39a\n"
                          "E/kiptor: adding trailing zero error\n"},
        InjectedFault{"crc_seek", false, fault_rule(FaultCall::lseek64, 1),
                      std::string(kEnter) +
                          "E/kiptor: Error seeking 0 bytes in fd %d. ret=-1 errno=5\n"
                          "E/kiptor: CRC gen error.\n"},
        InjectedFault{"crc_read", false, fault_rule(FaultCall::read),
                      std::string(kEnter) +
                          "E/kiptor: read fd %d 1022  bytes error, ret -1. error code "
                          "Input/output error\nE/kiptor: Error in CRC gen 0x?\n"
                          "E/kiptor: CRC gen error.\n"},
        InjectedFault{"zero_fill_short_then_error", false,
                      short_then_fail_rule(FaultCall::write, 500, 1, 1),
                      std::string(kEnter) +
                          "E/kiptor: Write fd %d trailing zero failed! ret: 500, error code "
                          "Input/output error, write_size:0x39a\n"
                          "E/kiptor: adding trailing zero error\n"},
        InjectedFault{"crc_write", false, fault_rule(FaultCall::write, 2),
                      std::string(kEnter) +
                          "E/kiptor: Write CRC to partition failed, -1 errno=5\n"
                          "E/kiptor: CRC gen error.\n"},
        InjectedFault{"read_back_fails", false, fault_rule(FaultCall::read, 1),
                      std::string(kEnter) +
                          "E/kiptor: Error reading back fd %d at offset 0: Input/output error\n"},
        // the read-back at each edge of what was written: image, zero fill, CRC
        InjectedFault{"read_back_last_image_byte", false, flip_rule(1, 99),
                      std::string(kEnter) + "E/kiptor: fd %d reads back other bytes than were "
                                            "written, from offset 99\n"},
        InjectedFault{"read_back_first_fill_byte", false, flip_rule(1, 100),
                      std::string(kEnter) + "E/kiptor: fd %d reads back other bytes than were "
                                            "written, from offset 100\n"},
        InjectedFault{"read_back_last_fill_byte", false, flip_rule(1, 1021),
                      std::string(kEnter) + "E/kiptor: fd %d reads back other bytes than were "
                                            "written, from offset 1021\n"},
        InjectedFault{"read_back_crc_byte", false, flip_rule(1, 1023),
                      std::string(kEnter) + "E/kiptor: fd %d reads back with a broken CRC: check 0x?\n"},
        InjectedFault{"read_back_seek", false, fault_rule(FaultCall::lseek64, 2),
                      std::string(kEnter) +
                          "E/kiptor: Error seeking 0 bytes in fd %d. ret=-1 errno=5\n"}),
    [](const ::testing::TestParamInfo<InjectedFault> &i) { return i.param.name; });

}  // namespace
