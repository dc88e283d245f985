/*
 * Tests the OEM data area functions: reading a file of exactly 0xC0000 bytes and checking its CRC,
 * walking the chain of image headers to find an id, deciding which images m2a restores from an
 * area, judging an image size against a region that ends in a 2-byte CRC, and finding image 1 in a
 * file that is either a bare area or an a2m output. Areas are built with oem_area from images
 * placed at chosen offsets. Argument and size checks in read_validate_oem_data_file end the
 * process through an assertion, so they run as death tests, while failing system calls are
 * injected with ScopedFault. The search updates the global last_image_offset, so the tests set it
 * before use and reset it to 0 afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "capture.h"
#include "fault.h"
#include "ks_test_util.h"
#include "nv_bk_parti_lib.h"

namespace {

using ::testing::ExitedWithCode;

// The exact stderr line of a failed assertion inside read_validate_oem_data_file, given the
// expression text and its line.
std::string fatal_log(const std::string &expression, int line)
{
    return "E/kiptor: ERROR: function: kiptor_real_assert:96 assertion failed \"" + expression +
           "\" file \"ks/nv_bk_parti_lib\" line " + std::to_string(line) +
           " function read_validate_oem_data_file\n";
}

// Writes content to a temporary file and opens it read-only; TearDown closes the descriptor only
// if the open succeeded.
class OemDataFile : public ::testing::Test {
protected:
    int open_with(const Bytes &content)
    {
        file.write(content);
        fd = open(file.path().c_str(), O_RDONLY);
        return fd;
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
    }
    TempPath file;
    int fd = -1;
};

// A sealed area returns 0, logs one CRC length line, and hands back a buffer equal to the whole
// file, which the caller frees.
TEST_F(OemDataFile, SealedAreaIsAcceptedWhole)
{
    Bytes area = oem_area({{0, make_image(kStaName, 300)}});
    ASSERT_GE(open_with(area), 0);
    unsigned char *buf = nullptr;
    FdCapture log(2);
    ASSERT_EQ(read_validate_oem_data_file(fd, &buf), 0);
    EXPECT_EQ(log.text(), "E/kiptor: CRC length 0xc0000 bytes\n");
    EXPECT_EQ(Bytes(buf, buf + SCL_SHARED_EFS_RAM_SIZE), area);
    free(buf);
}

// Setting byte 1000 of an empty sealed area breaks its seal: the call returns 1, leaves buf null,
// and logs the CRC that crc_over gives for the changed area, as unpadded lowercase hex.
TEST_F(OemDataFile, BrokenSealIsRefused)
{
    Bytes area = oem_area({});
    area[1000] = 1;
    ASSERT_GE(open_with(area), 0);
    unsigned char *buf = nullptr;
    FdCapture log(2);
    EXPECT_EQ(read_validate_oem_data_file(fd, &buf), 1);
    EXPECT_EQ(buf, nullptr);
    char crc[16];
    snprintf(crc, sizeof(crc), "%x", crc_over(area));
    EXPECT_EQ(log.text(), std::string("E/kiptor: CRC length 0xc0000 bytes\nE/kiptor: Error check CRC 0x") +
                              crc + "\n");
}

// Death test fixture parameterised by the file size to write.
class OemDataFileSizeDeathTest : public OemDataFile, public ::testing::WithParamInterface<size_t> {};

// Any size other than the area size stops the process: empty, one byte, one short, one over, and
// 0xC0028, the size of an a2m output (0x28 = 40 header bytes before the area).
TEST_P(OemDataFileSizeDeathTest, WrongSizeStops)
{
    ASSERT_GE(open_with(Bytes(GetParam(), 0)), 0);
    EXPECT_EXIT(
        {
            unsigned char *buf;
            read_validate_oem_data_file(fd, &buf);
        },
        ExitedWithCode(1), ::testing::Eq(fatal_log("SCL_SHARED_EFS_RAM_SIZE == sbuf.st_size", 605)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, OemDataFileSizeDeathTest,
                         ::testing::Values(0, 1, 0xBFFFF, 0xC0001, 0xC0028));

// A null buf or a negative fd trips the same assertion, and the process exits with code 1.
TEST(OemDataFileDeathTest, BadArgumentsStop)
{
    EXPECT_EXIT(read_validate_oem_data_file(0, nullptr), ExitedWithCode(1),
                ::testing::Eq(fatal_log("buf != NULL && fd >= 0", 597)));
    EXPECT_EXIT(
        {
            unsigned char *buf;
            read_validate_oem_data_file(-1, &buf);
        },
        ExitedWithCode(1), ::testing::Eq(fatal_log("buf != NULL && fd >= 0", 597)));
}

// One injected failure, with the exact log it must produce.
struct OemFault {
    const char *name;
    FaultRule rule;
    std::string log;
};

class OemDataFileFault : public OemDataFile, public ::testing::WithParamInterface<OemFault> {};

// Rules for calls other than malloc are bound to this file's descriptor, so only calls on it fail.
// The fault ends before the checks, and buf must stay null on every failure.
TEST_P(OemDataFileFault, IsReportedAndFails)
{
    ASSERT_GE(open_with(oem_area({})), 0);
    FaultRule r = GetParam().rule;
    if (r.call != FaultCall::malloc)
        r.fd = fd;
    unsigned char *buf = nullptr;
    FdCapture log(2);
    {
        ScopedFault fault(r);
        EXPECT_EQ(read_validate_oem_data_file(fd, &buf), 1);
    }
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(log.text(), GetParam().log);
}

// A failing read logs its return of -1. The last row lets three reads of 4096 bytes through before
// failing, so the log reports 3 * 4096 = 12288 bytes.
INSTANTIATE_TEST_SUITE_P(
    Rows, OemDataFileFault,
    ::testing::Values(OemFault{"fstat", fault_rule(FaultCall::fstat),
                               "E/kiptor: Error on fstat of oem data file\n"},
                      OemFault{"alloc", fault_rule(FaultCall::malloc, 0, true, 0, 0xC0000),
                               "E/kiptor: Memory allocation failure: Cannot allocate memory\n"},
                      OemFault{"read_fails", fault_rule(FaultCall::read),
                               "E/kiptor: Error reading -1 bytes < 0xc0000\n"},
                      OemFault{"read_short_then_error",
                               short_then_fail_rule(FaultCall::read, 4096, 3),
                               "E/kiptor: Error reading 12288 bytes < 0xc0000\n"}),
    [](const ::testing::TestParamInfo<OemFault> &i) { return i.param.name; });

// ---- image search ----

struct Search {
    // Result 0 is found, 1 is not found, and OEM_IMAGE_OVERRUNS_AREA is found but running past the
    // image space.
    unsigned id;
    int result;
    uint32_t offset;  // expected when result != 1
};

struct WalkCase {
    const char *name;
    std::vector<std::pair<uint32_t, Bytes>> images;
    std::vector<Search> searches;  // made in order, from a fresh start
};

class ImageSearch : public ::testing::TestWithParam<WalkCase> {};

// The 0xDEADBEEF sentinel shows the out offset is untouched when nothing is found. Only a result
// of 0 moves last_image_offset; an overrun reports its offset but leaves last_image_offset where
// it was.
TEST_P(ImageSearch, WalksTheHeaderChain)
{
    Bytes area = oem_area(GetParam().images);
    last_image_offset = 0;
    for (const Search &s : GetParam().searches) {
        uint32_t before = last_image_offset;
        uint32_t offset = 0xDEADBEEF;
        EXPECT_EQ(find_image_in_oem_data(area.data(), s.id, &offset), s.result) << "id " << s.id;
        if (s.result == 1) {
            EXPECT_EQ(offset, 0xDEADBEEFu);
            EXPECT_EQ(last_image_offset, before);
        } else {
            EXPECT_EQ(offset, s.offset);
            EXPECT_EQ(last_image_offset, s.result == 0 ? s.offset : before);
        }
    }
    last_image_offset = 0;
}

// Headers at the limit: a start of 0xBFFC3 is still read, but 0xBFFC4, whose 60 bytes would end
// exactly at the area's end (0xBFFC4 + 0x3C = 0xC0000), is not. Sizes of 0, of the area or more,
// and looping chains end as not found. An image ending at 0xBFFFE, the first CRC byte, is found;
// one ending a byte later overruns. In the last case 0x1000 + 0xFFFFF000 wraps to 0 in 32 bits and
// must still count as an overrun.
const WalkCase kWalks[] = {
    {"empty_area", {}, {{1, 1, 0}, {2, 1, 0}}},
    {"both_images",
     {{0, make_image(kStaName, 1000)}, {1000, make_image(kDycName, 2000)}},
     {{1, 0, 0}, {2, 0, 1000}}},
    {"only_id_2", {{0, make_image(kDycName, 500)}}, {{1, 1, 0}, {2, 0, 0}}},
    {"only_id_1", {{0, make_image(kStaName, 500)}}, {{2, 1, 0}, {1, 0, 0}}},
    {"unknown_id", {{0, make_image(kStaName, 500)}}, {{3, 1, 0}, {0, 1, 0}}},
    {"last_header_start",
     {{0, header_only(kStaName, 0xBFFC3)}, {0xBFFC3, header_only(kDycName, 59)}},
     {{2, 0, 0xBFFC3}}},
    {"past_last_header_start",
     {{0, header_only(kStaName, 0xBFFC4)}, {0xBFFC4, header_only(kDycName, 58)}},
     {{2, 1, 0}}},
    {"parti_size_0", {{0, header_only(kStaName, 0)}}, {{2, 1, 0}}},
    {"parti_size_area", {{0, header_only(kStaName, 0xC0000)}}, {{2, 1, 0}}},
    {"parti_size_past_area", {{0, header_only(kStaName, 0xC0001)}}, {{2, 1, 0}}},
    {"parti_size_huge", {{0, header_only(kStaName, 0xFFFFFFFF)}}, {{2, 1, 0}}},
    {"looping_chain",
     {{0, header_only(kStaName, 100)}, {100, header_only(kStaName, 200)},
      {200, header_only(kStaName, 100)}},
     {{2, 1, 0}}},
    {"self_loop", {{0, header_only(kStaName, 300)}, {300, header_only(kStaName, 300)}}, {{2, 1, 0}}},
    {"overruns_area", {{0, header_only(kDycName, 0xBFFFF)}}, {{2, OEM_IMAGE_OVERRUNS_AREA, 0}}},
    {"reaches_crc_bytes",
     {{0, header_only(kStaName, 0x1000)}, {0x1000, header_only(kDycName, 0xBFFFF - 0x1000)}},
     {{1, 0, 0}, {2, OEM_IMAGE_OVERRUNS_AREA, 0x1000}}},
    {"ends_at_crc_bytes",
     {{0, header_only(kStaName, 0x1000)}, {0x1000, header_only(kDycName, 0xBFFFE - 0x1000)}},
     {{1, 0, 0}, {2, 0, 0x1000}}},
    {"overrun_wraps_32_bits",
     {{0, header_only(kStaName, 0x1000)}, {0x1000, header_only(kDycName, 0xFFFFF000)}},
     {{1, 0, 0}, {2, OEM_IMAGE_OVERRUNS_AREA, 0x1000}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ImageSearch, ::testing::ValuesIn(kWalks),
                         [](const ::testing::TestParamInfo<WalkCase> &i) { return i.param.name; });

// Headers may overlap (bytes 44-59 are not interpreted): a chain of 13,108
// headers 44 bytes apart, more than 60-byte headers could fill the area
// with, ends in the image searched for.
TEST(ImageSearchChain, IsFollowedToItsEndHoweverCloseTheHeaders)
{
    // 0xC0000 / 60 gives 13107 whole headers, so 13108 links exceed that, and the id-2 header sits
    // at 13108 * 44 = 576752.
    const uint32_t kLinks = 13108, kStep = 44;
    std::vector<std::pair<uint32_t, Bytes>> chain;
    for (uint32_t i = 0; i < kLinks; ++i)
        chain.push_back({i * kStep, header_only(kStaName, (i + 1) * kStep)});
    chain.push_back({kLinks * kStep, header_only(kDycName, 60)});
    Bytes area = oem_area(chain);
    last_image_offset = 0;
    uint32_t offset = 0;
    EXPECT_EQ(find_image_in_oem_data(area.data(), 2, &offset), 0);
    EXPECT_EQ(offset, kLinks * kStep);
    last_image_offset = 0;
}

// What m2a restores from an area: found by its searches in their order,
// within the image space, and at least a header long; whatever start a
// search of this process left behind.
struct Restored {
    const char *name;
    std::vector<std::pair<uint32_t, Bytes>> images;
    int restores[2];     // ids 1 and 2
    uint32_t offsets[2]; // where, when restored
};

class RestoredImage : public ::testing::TestWithParam<Restored> {};

// The out offset is compared only for ids that are restored. A search for id 3 is never restored,
// and the seeded 5000 in last_image_offset must still hold at the end.
TEST_P(RestoredImage, IsAWholeImageM2aFinds)
{
    const Restored &c = GetParam();
    Bytes area = oem_area(c.images);
    last_image_offset = 5000;
    for (unsigned id = 1; id <= 2; ++id) {
        uint32_t offset = 0xDEADBEEF;
        EXPECT_EQ(oem_area_restores_image(area.data(), id, &offset), c.restores[id - 1]) << "id " << id;
        if (c.restores[id - 1]) {
            EXPECT_EQ(offset, c.offsets[id - 1]) << "id " << id;
        }
    }
    uint32_t offset = 0;
    EXPECT_EQ(oem_area_restores_image(area.data(), 3, &offset), 0);
    EXPECT_EQ(last_image_offset, 5000u);
    last_image_offset = 0;
}

Bytes first_bytes(const Bytes &image, size_t count)
{
    return Bytes(image.begin(), image.begin() + count);
}

// A size of 59 is not restored while 60 is, and 61 is restored for id 2. An image overrunning the
// area is not restored, while one ending at the CRC's first byte is.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoredImage,
    ::testing::Values(
        Restored{"both_images", {{0, make_image(kStaName, 1000)}, {1000, make_image(kDycName, 2000)}},
                 {1, 1}, {0, 1000}},
        Restored{"only_id_2", {{0, make_image(kDycName, 500)}}, {0, 1}, {0, 0}},
        // what a2m packed from an image 1 of parti_size 30: image 2 inside its cut header
        Restored{"image_2_inside_a_cut_header",
                 {{0, first_bytes(header_only(kStaName, 30), 30)}, {30, make_image(kDycName, 400)}},
                 {0, 0}, {0, 0}},
        Restored{"image_1_parti_size_0", {{0, header_only(kStaName, 0)}}, {0, 0}, {0, 0}},
        Restored{"image_1_parti_size_59", {{0, header_only(kStaName, 59)}}, {0, 0}, {0, 0}},
        Restored{"image_1_parti_size_60", {{0, header_only(kStaName, 60)}}, {1, 0}, {0, 0}},
        Restored{"image_2_parti_size_61", {{0, header_only(kDycName, 61)}}, {0, 1}, {0, 0}},
        Restored{"image_1_overruns", {{0, header_only(kStaName, 0xBFFFF)}}, {0, 0}, {0, 0}},
        Restored{"image_2_ends_at_the_crc",
                 {{0, header_only(kStaName, 0x1000)}, {0x1000, header_only(kDycName, 0xBFFFE - 0x1000)}},
                 {1, 1}, {0, 0x1000}}),
    [](const ::testing::TestParamInfo<Restored> &i) { return i.param.name; });

// The one rule of an image's size in a region that ends with its CRC: from
// a header long up to the CRC's first byte.
struct SizeCase {
    const char *name;
    uint32_t parti_size;
    uint64_t region_size;
    nv_image_size_verdict verdict;
};

class ImageSize : public ::testing::TestWithParam<SizeCase> {};

// nv_image_size_valid must agree with the verdict of nv_image_size_check for each case.
TEST_P(ImageSize, IsValidFromAHeaderUpToTheCrc)
{
    const SizeCase &c = GetParam();
    EXPECT_EQ(nv_image_size_check(c.parti_size, c.region_size), c.verdict);
    EXPECT_EQ(nv_image_size_valid(c.parti_size, c.region_size), c.verdict == NV_IMAGE_SIZE_VALID);
}

// With a 1024-byte region the CRC takes bytes 1022 and 1023, so sizes 60 to 1022 are valid. In the
// last two rows a region of 0x100000000 allows at most 0xFFFFFFFE, while 0x100000001 allows
// 0xFFFFFFFF, so the sum is not cut to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Limits, ImageSize,
    ::testing::Values(SizeCase{"empty", 0, 1024, NV_IMAGE_SHORTER_THAN_HEADER},
                      SizeCase{"one_short_of_a_header", 59, 1024, NV_IMAGE_SHORTER_THAN_HEADER},
                      SizeCase{"a_header", 60, 1024, NV_IMAGE_SIZE_VALID},
                      SizeCase{"one_before_the_crc", 1021, 1024, NV_IMAGE_SIZE_VALID},
                      SizeCase{"up_to_the_crc", 1022, 1024, NV_IMAGE_SIZE_VALID},
                      SizeCase{"into_the_crc", 1023, 1024, NV_IMAGE_OVER_CRC},
                      SizeCase{"the_whole_region", 1024, 1024, NV_IMAGE_OVER_CRC},
                      SizeCase{"past_the_region", 1025, 1024, NV_IMAGE_OVER_CRC},
                      SizeCase{"a_header_and_crc_exactly", 60, 62, NV_IMAGE_SIZE_VALID},
                      SizeCase{"a_header_without_room_for_the_crc", 60, 61, NV_IMAGE_OVER_CRC},
                      SizeCase{"largest_32_bit_size_does_not_wrap", 0xFFFFFFFF, 0x100000000ull,
                               NV_IMAGE_OVER_CRC},
                      SizeCase{"largest_32_bit_size_with_its_crc", 0xFFFFFFFF, 0x100000001ull,
                               NV_IMAGE_SIZE_VALID}),
    [](const ::testing::TestParamInfo<SizeCase> &i) { return i.param.name; });

// The image m2a restores from an OEM data file, in either form: only from
// an area whose seal holds.
struct FileImageCase {
    const char *name;
    Bytes file;
    long image_at;  // offset into the file of image 1, or -1: none
};

class FileImage : public ::testing::TestWithParam<FileImageCase> {};

// Both lookups must agree: the image pointer lies inside the caller's buffer, and holds is true
// exactly when a pointer is returned.
TEST_P(FileImage, IsFoundOnlyInASealedArea)
{
    const FileImageCase &c = GetParam();
    const unsigned char *image = oem_file_restored_image(c.file.data(), c.file.size(), 1);
    if (c.image_at < 0) {
        EXPECT_EQ(image, nullptr);
    } else {
        EXPECT_EQ(image, c.file.data() + c.image_at);
    }
    EXPECT_EQ(oem_file_holds_image(c.file.data(), c.file.size(), 1), c.image_at >= 0);
}

Bytes broken_seal(Bytes file)
{
    // Flipping the file's last byte changes one of the two CRC bytes, so the seal no longer holds.
    file[file.size() - 1] ^= 0x01;
    return file;
}

// Image 2 comes first and image 1 sits at 500, so in the a2m output it is found at 540, behind the
// 40-byte header.
const Bytes kImage1At500 = oem_area({{0, make_image(kDycName, 500)}, {500, make_image(kStaName, 700)}});

INSTANTIATE_TEST_SUITE_P(
    Forms, FileImage,
    ::testing::Values(FileImageCase{"area", kImage1At500, 500},
                      FileImageCase{"a2m_output", a2m_output(kImage1At500), 540},
                      FileImageCase{"area_seal_broken", broken_seal(kImage1At500), -1},
                      FileImageCase{"a2m_output_seal_broken", broken_seal(a2m_output(kImage1At500)), -1},
                      FileImageCase{"image_shorter_than_its_header",
                                    oem_area({{0, header_only(kStaName, 59)}}), -1}),
    [](const ::testing::TestParamInfo<FileImageCase> &i) { return i.param.name; });

// The header must equal this fixed 40-byte sequence exactly, byte for byte.
TEST(OemDataFileHeader, IsTheFixedFortyBytes)
{
    unsigned char header[OEM_DATA_FILE_HEADER_SIZE];
    oem_data_file_header_bytes(header);
    const Bytes expected = {1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x46,
                            0, 0, 0x0C, 0, 0, 0, 0x0C, 0, 0, 0, 0x8C, 0x46, 0, 0, 0, 0,
                            0, 0, 0x8C, 0x46, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(header, header + sizeof(header)), expected);
}

}  // namespace
