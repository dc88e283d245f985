/*
 * Tests kiptor's two directions end to end. a2m (the default, or -d A2M) packs the images read
 * from partitions named as id:path with -b, -e or --backup into an OEM data file, which is a
 * header followed by a fixed-size area. m2a takes the bare area without its header and writes each
 * image it finds back onto the partition named for its id. The tests build their inputs from loop
 * devices and temporary files, run kiptor through run_kiptor, and compare its status, standard
 * output, log on standard error and the bytes left behind; some runs arm a fault so that one call
 * fails. Tests that need loop devices skip where there are none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "fault.h"
#include "kiptor_run.h"
#include "ks_test_util.h"
#include "loop_device.h"
#include "kiptor.h"
#include "nv_bk_parti_lib.h"

namespace {

using ::testing::HasSubstr;

// An a2m output file is the header plus the whole area: 40 + 0xC0000 bytes. The sizes come from
// the header and area write errors below (0x28 and 0xc0000).
const size_t kFileSize = OEM_DATA_FILE_HEADER_SIZE + SCL_SHARED_EFS_RAM_SIZE;

// Builds the expected header with the library's own function, so tests compare against what kiptor
// writes and not against a copied byte list.
Bytes file_header()
{
    Bytes header(OEM_DATA_FILE_HEADER_SIZE);
    oem_data_file_header_bytes(header.data());
    return header;
}

// Drops the header so that a packed file can be compared with an oem_area(...) built by the test.
Bytes area_of(const Bytes &file)
{
    return Bytes(file.begin() + OEM_DATA_FILE_HEADER_SIZE, file.end());
}

// Gives lowercase hex with no prefix and no leading zeros, as kiptor prints after its own "0x" in
// the CRC error line.
std::string hex(unsigned value)
{
    char text[16];
    snprintf(text, sizeof(text), "%x", value);
    return text;
}

// The descriptor kiptor reported for its partition write, for the lines
// that name it.
std::string with_reported_fd(std::string expected, const std::string &log)
{
    // The descriptor number depends on what the process already has open, so it is read from the
    // log. The prefix is 25 characters long, and the number runs to the next comma: "fd:5,
    // offset:0" gives "5". If the line is missing, "?" goes in, so the comparison fails and shows
    // the log.
    size_t at = log.find("write nv backup file, fd:");
    std::string fd = at == std::string::npos ? "?" : log.substr(at + 25, log.find(',', at + 25) - at - 25);
    // Replaces every "{fd}", because the expected text names the descriptor twice.
    for (size_t p; (p = expected.find("{fd}")) != std::string::npos;)
        expected.replace(p, 4, fd);
    return expected;
}

// A loop device of size bytes that holds image laid out by partition_bytes, the form in which a2m
// expects to read it.
std::unique_ptr<LoopDevice> partition_with(const Bytes &image, size_t size)
{
    return std::make_unique<LoopDevice>(size, partition_bytes(image, size));
}

// Each test gets a fresh OEM file path and skips when loop devices are missing.
class Flows : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_LOOP_DEVICES(); }
    TempPath oem;
};

// ---- a2m ----

TEST(FlowsNoDevice, PackWithNoPartitionWritesTheSealedEmptyArea)
{
    // With no -d the run packs; a non-option argument is ignored.
    TempPath oem;
    ProcessResult r = run_kiptor({"stray-argument", "-o", oem.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // With no partition named, a2m still reports success and writes a full file.
    EXPECT_EQ(r.err, "E/kiptor: None of backup partitions.\nE/kiptor: return success.\n");
    Bytes file = oem.read();
    ASSERT_EQ(file.size(), kFileSize);
    // Header first, then an area of zeros up to its last two bytes.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 40), file_header());
    EXPECT_EQ(Bytes(file.begin() + 40, file.end() - 2), Bytes(0xBFFFE, 0));
    // The last two bytes of an all-zero area are checked as fixed bytes.
    EXPECT_EQ(file[kFileSize - 2], 0x60);
    EXPECT_EQ(file[kFileSize - 1], 0x4B);
}

TEST(FlowsNoDevice, PackOntoAnUnopenableFileFails)
{
    // The mode is accepted in upper case too (see also M2A below).
    ProcessResult r = run_kiptor({"-d", "A2M", "-o", "/nonexistent-dir/oem.mbn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "E/kiptor: None of backup partitions.\n"
                     "E/kiptor: Unable to open input file /nonexistent-dir/oem.mbn.  Error 2: No such "
                     "file or directory\n"
                     "E/kiptor: Can't open oem data file /nonexistent-dir/oem.mbn!\n");
}

TEST(FlowsNoDevice, PackSkipsAPartitionThatCannotBeOpened)
{
    TempPath oem;
    // Both a missing path and an empty name ("2:") are skipped with a log line each. The run then
    // goes on and still writes a full-size file.
    ProcessResult r = run_kiptor({"-b", "1:/nonexistent-dir/p", "-b", "2:", "-o", oem.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "E/kiptor: Unable to open input file /nonexistent-dir/p.  Error 2: No such "
                     "file or directory\n"
                     "E/kiptor: Can't open nv backup file /nonexistent-dir/p!\n"
                     "E/kiptor: File not found\n"
                     "E/kiptor: Can't open nv backup file !\n"
                     "E/kiptor: None of backup partitions.\n"
                     "E/kiptor: return success.\n");
    EXPECT_EQ(oem.read().size(), kFileSize);
}

TEST(FlowsNoDevice, PackOfARegularFileStopsAndTheFatalLineSurvivesThePipe)
{
    TempPath oem, regular;
    // A regular file with valid partition bytes is still refused: only a block device answers the
    // size query.
    regular.write(partition_bytes(make_image(kStaName, 100), 1024));
    ProcessResult r = run_kiptor({"-b", "1:" + regular.path(), "-o", oem.path()});
    // The failed assertion ends the run with status 1 and prints its fatal line on standard output
    // as well as the log line on standard error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "-b/-e optarg 1:" + regular.path() +
                         "\nfatal !ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)\n");
    EXPECT_EQ(r.err, "E/kiptor: ERROR: function: kiptor_real_assert:96 assertion failed "
                     "\"!ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)\" file \"ks/nv_bk_parti_lib\" "
                     "line 434 function read_validate_nv_backup_file\n");
    // The run ends before the OEM file is created.
    EXPECT_FALSE(oem.exists());
}

TEST_F(Flows, PackPlacesBothImagesBackToBack)
{
    // The last arguments of make_image differ between the two images, so the two contents cannot
    // be mixed up.
    Bytes image1 = make_image(kStaName, 300, 1), image2 = make_image(kDycName, 1000, 2);
    auto p1 = partition_with(image1, 1024);
    auto p2 = partition_with(image2, 2048);
    // The long form --backup= names a partition like -b.
    ProcessResult r = run_kiptor({"-b", "1:" + p1->path(), "--backup=2:" + p2->path(), "-o", oem.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "-b/-e optarg 1:" + p1->path() + "\n-b/-e optarg 2:" + p2->path() + "\n");
    // Each CRC covers the whole partition: 0x400 for the 1024-byte one, 0x800 for the 2048-byte
    // one.
    EXPECT_EQ(r.err, "E/kiptor: CRC length 0x400 bytes\nE/kiptor: CRC length 0x800 bytes\n"
                     "E/kiptor: return success.\n");
    Bytes file = oem.read();
    ASSERT_EQ(file.size(), kFileSize);
    // Image 2 starts right where image 1 ends, at offset 300, with no padding.
    EXPECT_EQ(area_of(file), oem_area({{0, image1}, {300, image2}}));
}

TEST_F(Flows, PackWithOnlyId2PutsItAtOffset0)
{
    Bytes image2 = make_image(kDycName, 700);
    auto p2 = partition_with(image2, 1024);
    // -e names a partition like -b. With id 1 absent, image 2 moves to offset 0 and leaves no gap.
    ProcessResult r = run_kiptor({"-e", "2:" + p2->path(), "-o", oem.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(area_of(oem.read()), oem_area({{0, image2}}));
}

TEST_F(Flows, PackSkipsAnInvalidPartition)
{
    Bytes broken = partition_bytes(make_image(kStaName, 300), 1024);
    // Flipping one bit breaks the partition's CRC check.
    broken[10] ^= 0x40;
    LoopDevice p1(1024, broken);
    Bytes image2 = make_image(kDycName, 400);
    auto p2 = partition_with(image2, 1024);
    ProcessResult r = run_kiptor({"-b", "1:" + p1.path(), "-b", "2:" + p2->path(), "-o", oem.path()});
    EXPECT_EQ(r.status, 0);
    // The reported CRC is the one computed over the damaged bytes. The partition is named as
    // invalid and skipped, and image 2 then packs at offset 0.
    EXPECT_EQ(r.err, "E/kiptor: CRC length 0x400 bytes\nE/kiptor: Error check CRC 0x" +
                         hex(crc_over(broken)) + "\nE/kiptor: " + p1.path() +
                         " is not a valid nv backup file!\nE/kiptor: CRC length 0x400 bytes\n"
                         "E/kiptor: return success.\n");
    EXPECT_EQ(area_of(oem.read()), oem_area({{0, image2}}));
}

TEST_F(Flows, PackUsesTheFirstOfTwoEntriesForOneId)
{
    Bytes first = make_image(kStaName, 300, 1), second = make_image(kStaName, 500, 2);
    auto p_first = partition_with(first, 1024);
    auto p_second = partition_with(second, 1024);
    // When one id is given twice, the first entry's partition is packed and the second is never
    // read into the area.
    ProcessResult r = run_kiptor({"-b", "1:" + p_first->path(), "-b", "1:" + p_second->path(), "-o", oem.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(area_of(oem.read()), oem_area({{0, first}}));
}

TEST_F(Flows, PackOfImagesTooLargeTogetherStopsAndKeepsTheOldFile)
{
    // Each image is 0x60000 bytes and fits its own 0x60200-byte partition. Together they reach
    // 0xC0000, the whole area, which leaves no room for the area's final CRC bytes.
    auto p1 = partition_with(make_image(kStaName, 0x60000, 1), 0x60200);
    auto p2 = partition_with(make_image(kDycName, 0x60000, 2), 0x60200);
    Bytes old_content(1234, 0x5A);
    oem.write(old_content);
    ProcessResult r = run_kiptor({"-b", "1:" + p1->path(), "-b", "2:" + p2->path(), "-o", oem.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("\nfatal oem_data_offset+expect_size <= (BOOT_IMAGE_SIZE - CRC_VAL_SIZE)\n"));
    // The assertion in main ends the run before the output is written, so the old 1234 bytes stay
    // as they were.
    EXPECT_THAT(r.err, HasSubstr("assertion failed \"oem_data_offset+expect_size <= (BOOT_IMAGE_SIZE - "
                                 "CRC_VAL_SIZE)\" file \"ks/kiptor\" line 198 function main\n"));
    EXPECT_EQ(oem.read(), old_content);
}

// An image shorter than its own header is refused like any invalid
// partition: the next image is packed where it would have started, and m2a
// restores every image a2m packs.
TEST_F(Flows, PackRefusesAnImageShorterThanItsHeader)
{
    Bytes image2 = make_image(kDycName, 400);
    auto p2 = partition_with(image2, 1024);
    // Sizes 0, 30 and 59 are below the 60-byte header; 60 is a header with no body and is
    // accepted.
    for (uint32_t parti_size : {0u, 30u, 59u, 60u}) {
        SCOPED_TRACE("parti_size " + std::to_string(parti_size));
        Bytes image1 = header_only(kStaName, parti_size);
        auto p1 = partition_with(image1, 1024);
        ProcessResult r = run_kiptor({"-b", "1:" + p1->path(), "-b", "2:" + p2->path(), "-o", oem.path()});
        EXPECT_EQ(r.status, 0);
        Bytes area = area_of(oem.read());
        // A refused image 1 takes no room, so image 2 sits at 0; an accepted 60-byte image puts
        // image 2 at 60.
        if (parti_size < 60) {
            EXPECT_THAT(r.err, HasSubstr("E/kiptor: Partition image size " + std::to_string(parti_size) +
                                         " is shorter than its 60-byte header!\nE/kiptor: " + p1->path() +
                                         " is not a valid nv backup file!\n"));
            EXPECT_EQ(area, oem_area({{0, image2}}));
        } else {
            EXPECT_EQ(area, oem_area({{0, image1}, {60, image2}}));
        }
        // Round trip: the packed area is unpacked onto partitions prefilled with 0xAA, so any
        // partition left untouched is easy to tell apart.
        TempPath area_file;
        area_file.write(area);
        LoopDevice back1(1024, Bytes(1024, 0xAA)), back2(1024, Bytes(1024, 0xAA));
        ProcessResult restored = run_kiptor(
            {"-d", "m2a", "-b", "1:" + back1.path(), "-b", "2:" + back2.path(), "-o", area_file.path()});
        EXPECT_EQ(restored.status, 0);
        EXPECT_EQ(back2.contents(), p2->contents());
        // A refused image 1 never reaches the area, so m2a leaves its partition as filled.
        EXPECT_EQ(back1.contents(), parti_size < 60 ? Bytes(1024, 0xAA) : p1->contents());
    }
}

// An image must end before its partition's CRC, as m2a writes it back: one
// that reaches into the CRC bytes is skipped as invalid, and the OEM data
// file that holds the partition's good image is kept.
struct PackLimit {
    const char *name;
    // The image's own size. In a 1024-byte partition the last two bytes hold the CRC, so 1022 is
    // the largest image that fits.
    uint32_t parti_size;  // in a 1024-byte partition
    // Whether a2m accepts the image; when false, the run ends with status 1.
    bool packed;
};

class PackLimits : public Flows, public ::testing::WithParamInterface<PackLimit> {};

TEST_P(PackLimits, PackTakesOnlyAnImageThatEndsBeforeTheCrc)
{
    const PackLimit &c = GetParam();
    // image1 is built with a different last argument from the image 1 in the previous file, so a
    // packed file cannot pass for the kept one.
    Bytes image1 = make_image(kStaName, c.parti_size, 3), image2 = make_image(kDycName, 400);
    auto p1 = partition_with(image1, 1024), p2 = partition_with(image2, 1024);
    // The existing OEM file already holds an image 1. Replacing it with a file that lacks image 1
    // would lose that image, so a refusal must keep it byte for byte.
    const Bytes previous = a2m_output(oem_area({{0, make_image(kStaName, 300, 9)}, {300, image2}}));
    oem.write(previous);
    ProcessResult r = run_kiptor({"-b", "1:" + p1->path(), "-b", "2:" + p2->path(), "-o", oem.path()});
    if (!c.packed) {
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("E/kiptor: Partition image size " + std::to_string(c.parti_size) +
                                     " reaches into the CRC of its 0x400-byte partition!\nE/kiptor: " +
                                     p1->path() + " is not a valid nv backup file!\n"));
        EXPECT_THAT(r.err, HasSubstr("E/kiptor: Kept " + oem.path() + " as it was: it holds image 1"));
        EXPECT_EQ(oem.read(), previous);
        return;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes area = area_of(oem.read());
    // Image 2 follows right behind image 1, at offset parti_size (1021 or 1022).
    EXPECT_EQ(area, oem_area({{0, image1}, {c.parti_size, image2}}));
    // and m2a writes it back, CRC behind it
    TempPath area_file;
    area_file.write(area);
    LoopDevice back1(1024, Bytes(1024, 0xAA));
    // m2a writes the image and then its CRC, so the partition comes back equal to the source one:
    // for 1022, image bytes 0..1021 and CRC at 1022..1023.
    ProcessResult restored = run_kiptor({"-d", "m2a", "-b", "1:" + back1.path(), "-o", area_file.path()});
    EXPECT_EQ(restored.status, 0);
    EXPECT_EQ(back1.contents(), p1->contents());
}

// 1021 and 1022 end before the CRC; 1023 overlaps its first byte and 1024 covers both bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, PackLimits,
                         ::testing::Values(PackLimit{"one_before_the_crc", 1021, true},
                                           PackLimit{"up_to_the_crc", 1022, true},
                                           PackLimit{"into_the_crc", 1023, false},
                                           PackLimit{"the_whole_partition", 1024, false}),
                         [](const ::testing::TestParamInfo<PackLimit> &i) { return i.param.name; });

// ---- m2a ----

// m2a never writes an image shorter than its header over a partition: it is
// skipped and the partition left as it was, and the next image is still
// restored. parti_size 0 still ends the run at the write's own check.
struct CutImage {
    const char *name;
    // Image 2 (400 bytes) is placed at offset 0 and image 1 behind it at 400. m2a handles id 1
    // first, so image 1's outcome decides whether image 2 is reached.
    uint32_t parti_size;  // image 1's, at offset 400 behind image 2
    // The expected exit status: 1 only where the write's own length check fires.
    int status;
    bool written;  // image 1 written to its partition
};

class UnpackCutImage : public Flows, public ::testing::WithParamInterface<CutImage> {};

TEST_P(UnpackCutImage, UnpackLeavesThePartitionOfAnImageShorterThanItsHeader)
{
    const CutImage &c = GetParam();
    Bytes image2 = make_image(kDycName, 400, 2), image1 = header_only(kStaName, c.parti_size);
    // The area is written with no header, as m2a reads it.
    oem.write(oem_area({{0, image2}, {400, image1}}));
    // Partition 1 starts with a valid image of its own, so a skipped write shows as those bytes
    // left unchanged.
    const Bytes good1 = partition_bytes(make_image(kStaName, 700, 4), 1024);
    LoopDevice p1(1024, good1), p2(1024, Bytes(1024, 0xAA));
    ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:" + p1.path(), "-b", "2:" + p2.path(), "-o", oem.path()});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(p1.contents(), c.written ? partition_bytes(image1, 1024) : good1);
    // The fatal length check ends the run while id 1 is handled, before image 2 is written.
    if (c.status != 0) {
        EXPECT_THAT(r.out, HasSubstr("fatal len != 0\n"));
        EXPECT_EQ(p2.contents(), Bytes(1024, 0xAA));
        return;
    }
    if (!c.written) {
        // The skip is logged right after the header is read, and image 2 follows.
        EXPECT_THAT(r.err, HasSubstr("E/kiptor: image_h, parti_size " + std::to_string(c.parti_size) +
                                     "\nE/kiptor: image 1 at offset 400 is shorter than its 60-byte "
                                     "header, skipped\nE/kiptor: find image 2, offset 0\n"));
        // A skipped image never opens its partition, so the path never appears in the log.
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr(p1.path())));
    }
    EXPECT_EQ(p2.contents(), partition_bytes(image2, 1024));
}

// parti_size 0 reaches the write and stops the run there. Sizes from 1 to 59 are caught earlier
// and skipped, and 60 is written.
INSTANTIATE_TEST_SUITE_P(Sizes, UnpackCutImage,
                         ::testing::Values(CutImage{"parti_size_0_stops", 0, 1, false},
                                           CutImage{"parti_size_1_skipped", 1, 0, false},
                                           CutImage{"parti_size_30_skipped", 30, 0, false},
                                           CutImage{"parti_size_59_skipped", 59, 0, false},
                                           CutImage{"parti_size_60_written", 60, 0, true}),
                         [](const ::testing::TestParamInfo<CutImage> &i) { return i.param.name; });

TEST_F(Flows, UnpackWritesTheOneImageFound)
{
    // Unusual header values, a version with the high bit set and a negative item count, check how
    // each field is printed: the version as hex, the count as a signed number.
    Bytes image1 = make_image(kStaName, 300, 5, 0xA1B2C3D4, -7);
    oem.write(oem_area({{0, image1}}));
    LoopDevice p1(1024, Bytes(1024, 0xAA)), p2(1024, Bytes(1024, 0xAA));
    ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:" + p1.path(), "-b", "2:" + p2.path(), "-o", oem.path()});
    EXPECT_EQ(r.status, 0);
    // After the 300 image bytes, the rest of the 1024-byte partition except the two CRC bytes is
    // zero-filled: 1024 - 300 - 2 = 722.
    EXPECT_EQ(r.err, with_reported_fd("E/kiptor: CRC length 0xc0000 bytes\n"
                                      "E/kiptor: find image 1, offset 0\n"
                                      "E/kiptor: image_h, name VESK_STA_NVBK\n"
                                      "E/kiptor: image_h, flash_parti_ver 0xa1b2c3d4\n"
                                      "E/kiptor: image_h, total_nv_item_number -7\n"
                                      "E/kiptor: image_h, parti_size 300\n"
                                      "E/kiptor: write nv backup file, fd:{fd}, offset:0, size 300\n"
                                      "E/kiptor: enter nv_add_trailing_zero, fd {fd}, size 722.\n"
                                      "E/kiptor: writing file " + p1.path() + " is successful.\n"
                                      "E/kiptor: return success.\n", r.err));
    EXPECT_EQ(p1.contents(), partition_bytes(image1, 1024));
    // The area holds no image 2, so partition 2 is not touched.
    EXPECT_EQ(p2.contents(), Bytes(1024, 0xAA));
}

TEST_F(Flows, UnpackWithNoPartitionNamedOnlyReportsTheImages)
{
    Bytes image1 = make_image(kStaName, 100), image2 = make_image(kDycName, 200);
    oem.write(oem_area({{0, image1}, {100, image2}}));
    // With no partition named, m2a only logs the headers it finds and writes nothing.
    ProcessResult r = run_kiptor({"-d", "M2A", "-o", oem.path()});
    EXPECT_EQ(r.status, 0);
    // The version and item count shown here are make_image's defaults.
    EXPECT_EQ(r.err, "E/kiptor: CRC length 0xc0000 bytes\n"
                     "E/kiptor: find image 1, offset 0\n"
                     "E/kiptor: image_h, name VESK_STA_NVBK\n"
                     "E/kiptor: image_h, flash_parti_ver 0x00010002\n"
                     "E/kiptor: image_h, total_nv_item_number 42\n"
                     "E/kiptor: image_h, parti_size 100\n"
                     "E/kiptor: find image 2, offset 100\n"
                     "E/kiptor: image_h, name VESK_DYC_NVBK\n"
                     "E/kiptor: image_h, flash_parti_ver 0x00010002\n"
                     "E/kiptor: image_h, total_nv_item_number 42\n"
                     "E/kiptor: image_h, parti_size 200\n"
                     "E/kiptor: return success.\n");
}

TEST_F(Flows, UnpackGoesOnAfterAFailingPartitionWrite)
{
    Bytes image1 = make_image(kStaName, 300, 1), image2 = make_image(kDycName, 400, 2);
    oem.write(oem_area({{0, image1}, {300, image2}}));
    LoopDevice p1(1024, Bytes(1024, 0xAA)), p2(1024, Bytes(1024, 0xAA));
    // The rule targets the 300-byte write of image 1, the first partition write.
    FaultRule rule = fault_rule(FaultCall::write, 0, true, 0, 300);  // the write of image 1
    ProcessResult r = run_kiptor_with_fault(
        {"-d", "m2a", "-b", "1:" + p1.path(), "-b", "2:" + p2.path(), "-o", oem.path()}, rule);
    EXPECT_EQ(r.status, 0);
    // The failed write returns -1 and is logged against 0x12c, which is 300. That image is given
    // up, but the run goes on.
    EXPECT_THAT(r.err, HasSubstr("E/kiptor: Error writing -1 bytes != 0x12c\n"
                                 "E/kiptor: Error on write nv backup file " + p1.path() + "\n"));
    // Image 2 is still written, and the run ends with success.
    EXPECT_THAT(r.err, HasSubstr("E/kiptor: writing file " + p2.path() + " is successful.\n"
                                 "E/kiptor: return success.\n"));
    EXPECT_EQ(p2.contents(), partition_bytes(image2, 1024));
}

TEST_F(Flows, UnpackIntoATooSmallPartitionFailsThatImageOnly)
{
    Bytes image1 = make_image(kStaName, 600);
    oem.write(oem_area({{0, image1}}));
    // The 512-byte partition cannot hold 600 image bytes plus 2 CRC bytes, which makes 602.
    LoopDevice p1(512, Bytes(512, 0xAA));
    ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:" + p1.path(), "-o", oem.path()});
    EXPECT_EQ(r.status, 0);
    // The size check fails before any write, so the partition keeps its 0xAA fill and the run
    // still reports success.
    EXPECT_THAT(r.err, HasSubstr("E/kiptor: partition size is little than expected: 0x200(e), 602.\n"
                                 "E/kiptor: Error on write nv backup file " + p1.path() + "\n"
                                 "E/kiptor: return success.\n"));
    EXPECT_EQ(p1.contents(), Bytes(512, 0xAA));
}

TEST_F(Flows, UnpackSkipsAnImageThatOverrunsTheArea)
{
    Bytes image2 = make_image(kDycName, 60);
    // Patches the header of a 60-byte image so that it claims a size overrunning the area. The
    // image is skipped before any partition is opened.
    put_le32(image2, 40, 0xBFFFF);
    oem.write(oem_area({{0, image2}}));
    LoopDevice p2(1024, Bytes(1024, 0xAA));
    ProcessResult r = run_kiptor({"-d", "m2a", "-b", "2:" + p2.path(), "-o", oem.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "E/kiptor: CRC length 0xc0000 bytes\n"
                     "E/kiptor: image 2 at offset 0 overruns the oem data area, skipped\n"
                     "E/kiptor: return success.\n");
    EXPECT_EQ(p2.contents(), Bytes(1024, 0xAA));
}

// A partition path that is no block device is never emptied: a regular
// file (also behind a link) stops the run at the device-size check with its
// bytes as they were.
TEST(FlowsNoDevice, UnpackEmptiesNothingButWritesDevices)
{
    // The same regular file is tried directly and through a symbolic link to it.
    TempPath oem, dump;
    oem.write(oem_area({{0, make_image(kStaName, 100)}}));
    Bytes content = partition_bytes(make_image(kStaName, 100), 4096);
    dump.write(content);
    std::string link = dump.path() + ".link";
    ASSERT_EQ(symlink(dump.path().c_str(), link.c_str()), 0);
    for (const std::string &path : {dump.path(), link}) {
        // Both paths open, but the size query fails on a non-device and ends the run with status
        // 1.
        ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:" + path, "-o", oem.path()});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_THAT(r.out, HasSubstr("fatal !ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)\n"));
        EXPECT_THAT(r.err, HasSubstr("line 525 function write_validate_nv_backup_file\n"));
        // The bytes and the file type stay as they were: nothing truncated or replaced the file
        // before the check.
        EXPECT_EQ(dump.read(), content) << path;
        struct stat st;
        ASSERT_EQ(lstat(dump.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // Removes the link this test created.
    unlink(link.c_str());
}

struct BadInput {
    const char *name;
    Bytes content;
    std::string out;
    // Checked only as the end of the log, since earlier lines vary by case.
    std::string err_tail;  // "{path}" stands for the file
};

class UnpackBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(UnpackBadInput, EndsWithStatusOne)
{
    TempPath oem;
    oem.write(GetParam().content);
    ProcessResult r = run_kiptor({"-d", "m2a", "-o", oem.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, GetParam().out);
    std::string tail = GetParam().err_tail;
    // Only the first "{path}" is replaced, which is all the tails here hold.
    if (tail.find("{path}") != std::string::npos)
        tail.replace(tail.find("{path}"), 6, oem.path());
    EXPECT_THAT(r.err, ::testing::EndsWith(tail));
}

Bytes broken_area()
{
    // A valid empty area, then one byte changed so that its check fails.
    Bytes area = oem_area({});
    area[5] = 9;
    return area;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnpackBadInput,
    ::testing::Values(
        BadInput{"a2m_output", a2m_output(oem_area({})), "fatal SCL_SHARED_EFS_RAM_SIZE == sbuf.st_size\n",
                 "line 605 function read_validate_oem_data_file\n"},
        BadInput{"empty", Bytes(), "fatal SCL_SHARED_EFS_RAM_SIZE == sbuf.st_size\n",
                 "line 605 function read_validate_oem_data_file\n"},
        BadInput{"broken_seal", broken_area(), "", "E/kiptor: {path} is not a valid nv backup file!\n"}),
    [](const ::testing::TestParamInfo<BadInput> &i) { return i.param.name; });

struct PackFault {
    const char *name;
    // The kind of call that fails: calloc, malloc or write.
    FaultCall call;
    // The size of the request that the fault picks out, so that only that one call fails.
    size_t size;
    int status;
    std::string out;
    std::string err;
};

class PackFailure : public ::testing::TestWithParam<PackFault> {};

TEST_P(PackFailure, EndsTheRun)
{
    TempPath oem;
    // a short write of 7 bytes whose continuation fails, or a failed allocation
    FaultRule rule = fault_rule(GetParam().call, 0, true, 0, GetParam().size);
    if (rule.call == FaultCall::write)
        rule = short_then_fail_rule(FaultCall::write, 7), rule.size = GetParam().size;
    ProcessResult r = run_kiptor_with_fault({"-o", oem.path()}, rule);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.out, GetParam().out);
    std::string err = GetParam().err;
    if (err.find("{path}") != std::string::npos)
        err.replace(err.find("{path}"), 6, oem.path());
    EXPECT_EQ(r.err, err);
    // The pack removes an output file it had created when a later step fails.
    EXPECT_FALSE(oem.exists()) << "a failed run leaves no file it created";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PackFailure,
    ::testing::Values(
        PackFault{"list_root", FaultCall::calloc, sizeof(input_file_node), 1, "",
                  "E/kiptor: ERROR: function: kiptor_init_input_file_list:125 Memory allocation "
                  "failure: Cannot allocate memory\nE/kiptor: Failed to initialize file list\n"},
        PackFault{"area", FaultCall::malloc, SCL_SHARED_EFS_RAM_SIZE, 1,
                  "fatal oem_data_buf != NULL\n",
                  "E/kiptor: ERROR: function: kiptor_real_assert:96 assertion failed "
                  "\"oem_data_buf != NULL\" file \"ks/kiptor\" line 169 function main\n"},
        PackFault{"header_write", FaultCall::write, OEM_DATA_FILE_HEADER_SIZE, 1, "",
                  "E/kiptor: None of backup partitions.\nE/kiptor: Error writing 7 bytes != 0x28\n"
                  "E/kiptor: Removed {path}, which this run had created\n"},
        PackFault{"area_write", FaultCall::write, SCL_SHARED_EFS_RAM_SIZE, 1, "",
                  "E/kiptor: None of backup partitions.\nE/kiptor: Error writing 7 bytes != 0xc0000\n"
                  "E/kiptor: Removed {path}, which this run had created\n"}),
    [](const ::testing::TestParamInfo<PackFault> &i) { return i.param.name; });

// m2a onto a partition path at which nothing stands creates nothing there
// and ends the run at the device-size check that a file created there would
// fail: status 1, after the partitions before it were written, before the
// ones after it.
struct NothingThere {
    const char *name;
    // Builds the path inside the test's folder. It may create a dangling link, but nothing at the
    // path itself.
    std::string (*make)(const Folder &dir);  // the path
    // The log line open_file writes for the path, with "{path}" standing for it.
    const char *open_error;                  // open_file's record for it
};

class UnpackOntoNothing : public ::testing::TestWithParam<NothingThere> {
protected:
    void SetUp() override { SKIP_WITHOUT_LOOP_DEVICES(); }
};

std::vector<std::string> entries_of(const std::string &folder)
{
    // Sorted, so that two listings compare equal whatever order the directory is read in.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_P(UnpackOntoNothing, StopsWithStatusOneAndCreatesNothing)
{
    Folder dir;
    const std::string path = GetParam().make(dir);
    Bytes image1 = make_image(kStaName, 100, 1), image2 = make_image(kDycName, 200, 2);
    write_file(dir / "area.mbn", oem_area({{0, image1}, {100, image2}}));
    LoopDevice p1(1024, Bytes(1024, 0xAA)), p2(1024, Bytes(1024, 0xBB));
    // The device nodes are made before the listing snapshot, so they count as already there.
    std::string node1 = p1.node_at(dir / "p1"), node2 = p2.node_at(dir / "p2");
    const std::vector<std::string> before = entries_of(dir.path());
    std::string stop = "E/kiptor: " + std::string(GetParam().open_error) +
                       "\nE/kiptor: Can't open nv backup file " + path +
                       "!\nE/kiptor: ERROR: function: kiptor_real_assert:96 assertion failed "
                       "\"!ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)\" file "
                       "\"ks/nv_bk_parti_lib\" line 525 function write_validate_nv_backup_file\n";
    // Puts the path into open_error's placeholder.
    if (size_t at = stop.find("{path}"); at != std::string::npos)
        stop.replace(at, 6, path);

    // First run: the missing path is id 2, so partition 1 is written before the run stops.
    ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:" + node1, "-b", "2:" + path, "-o", dir / "area.mbn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, ::testing::EndsWith("\nfatal !ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)\n"));
    EXPECT_THAT(r.err, ::testing::EndsWith("E/kiptor: image_h, parti_size 200\n" + stop));
    EXPECT_EQ(p1.contents(), partition_bytes(image1, 1024)) << "the partition before it is written";
    // No file, link target or folder appeared in the directory.
    EXPECT_EQ(entries_of(dir.path()), before);

    // Second run: the missing path is id 1, so the stop comes before id 2 is reached.
    r = run_kiptor({"-d", "m2a", "-b", "1:" + path, "-b", "2:" + node2, "-o", dir / "area.mbn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::EndsWith("E/kiptor: image_h, parti_size 100\n" + stop));
    // The 0xBB fill shows that partition 2 was never written.
    EXPECT_EQ(p2.contents(), Bytes(1024, 0xBB)) << "the run ends before the partition after it";
    EXPECT_EQ(entries_of(dir.path()), before);
}

const char kNoSuchPath[] = "Unable to open input file {path}.  Error 2: No such file or directory";

INSTANTIATE_TEST_SUITE_P(
    Paths, UnpackOntoNothing,
    ::testing::Values(
        NothingThere{"missing_path", [](const Folder &dir) { return dir / "missing"; }, kNoSuchPath},
        NothingThere{"dangling_link",
                     [](const Folder &dir) {
                         // The link points at a name in the folder that is never created.
                         std::string link = dir / "link";
                         if (symlink((dir / "nowhere").c_str(), link.c_str()) != 0)
                             ADD_FAILURE() << "symlink";
                         return link;
                     },
                     kNoSuchPath},
        NothingThere{"under_a_missing_folder", [](const Folder &dir) { return dir / "no-folder/p"; },
                     kNoSuchPath}),
    [](const ::testing::TestParamInfo<NothingThere> &i) { return i.param.name; });

// An empty partition name ("1:") is no path: open_file refuses it, and m2a
// goes on with the next id, creating nothing.
TEST(UnpackOntoAnEmptyName, SkipsItAndGoesOnWithTheNextId)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    Folder dir;
    Bytes image1 = make_image(kStaName, 100, 1), image2 = make_image(kDycName, 200, 2);
    write_file(dir / "area.mbn", oem_area({{0, image1}, {100, image2}}));
    LoopDevice p2(1024, Bytes(1024, 0xBB));
    std::string node2 = p2.node_at(dir / "p2");
    const std::vector<std::string> before = entries_of(dir.path());

    // "1:" gives an empty name, which open_file refuses as "File not found". Unlike a missing
    // path, this skips id 1 and does not stop the run.
    ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:", "-b", "2:" + node2, "-o", dir / "area.mbn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("E/kiptor: image_h, parti_size 100\nE/kiptor: File not found\n"
                                 "E/kiptor: Can't open nv backup file !\nE/kiptor: find image 2, offset 100\n"));
    EXPECT_EQ(p2.contents(), partition_bytes(image2, 1024)) << "the partition after it is written";
    EXPECT_EQ(entries_of(dir.path()), before);
}

// A block device major that no driver here has registered: a node of it
// exists but cannot be opened.
unsigned unused_block_major()
{
    // Lists the device classes by major number, character devices first and then block devices.
    std::ifstream devices("/proc/devices");
    std::set<unsigned> used;
    bool block = false;
    for (std::string line; std::getline(devices, line);) {
        // Stays set once the "Block devices:" heading has passed, so only majors listed after it
        // are collected; the heading itself yields no number.
        block = block || line == "Block devices:";
        std::istringstream words(line);
        unsigned number;
        if (block && words >> number)
            used.insert(number);
    }
    unsigned major = 240;  // the local and experimental range, 240 to 254
    // Takes the first free major from 240 upward: if 240 and 241 are listed, 242 is returned.
    while (used.count(major) != 0)
        ++major;
    return major;
}

// A block device node that cannot be opened, or a folder, stands there: that
// image is skipped and the run goes on to its end.
TEST(FlowsNoDevice, UnpackSkipsAPartitionThatExistsButCannotBeOpened)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    Folder dir;
    Bytes image2 = make_image(kDycName, 200, 2);
    write_file(dir / "area.mbn", oem_area({{0, make_image(kStaName, 100)}, {100, image2}}));
    LoopDevice p2(1024, Bytes(1024, 0xBB));
    std::string node2 = p2.node_at(dir / "p2"), absent = dir / "absent-device", folder = dir / "folder";
    // A node whose major has no driver exists but fails to open with ENXIO, error 6.
    ASSERT_EQ(mknod(absent.c_str(), S_IFBLK | 0600, makedev(unused_block_major(), 0)), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Each case is a path that exists but cannot be opened, with the errno text expected from the
    // open.
    const std::pair<std::string, std::string> cases[] = {{absent, "Error 6: No such device or address"},
                                                         {folder, "Error 21: Is a directory"}};
    for (const auto &[path, error] : cases) {
        ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:" + path, "-b", "2:" + node2, "-o", dir / "area.mbn"});
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_THAT(r.err, HasSubstr("E/kiptor: Unable to open input file " + path + ".  " + error +
                                     "\nE/kiptor: Can't open nv backup file " + path + "!\n"));
        // The run goes on past the skipped id 1 and ends with image 2 written and success.
        EXPECT_THAT(r.err, ::testing::EndsWith("writing file " + node2 + " is successful.\n"
                                               "E/kiptor: return success.\n"));
        EXPECT_EQ(p2.contents(), partition_bytes(image2, 1024));
        // Refills partition 2 so that the next case shows its own write afresh.
        p2.fill(Bytes(1024, 0xBB));
    }
}

TEST(FlowsNoDevice, UnpackOfAMissingFileFails)
{
    // An input area that cannot be opened ends m2a with status 1 before any partition is touched.
    ProcessResult r = run_kiptor({"-d", "m2a", "-o", "/nonexistent-dir/oem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "E/kiptor: Unable to open input file /nonexistent-dir/oem.  Error 2: No such "
                     "file or directory\nE/kiptor: Can't open oem data file /nonexistent-dir/oem!\n");
}

}  // namespace
