// kiptor-inspect run as a maintainer runs it, on files, loop devices and
// things that are neither; its JSON read back with a JSON parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include <string>
#include <vector>

#include "kiptor_run.h"
#include "ks_test_util.h"
#include "loop_device.h"
#include "nv_bk_parti_lib.h"
#include "tmpfs.h"

// Declared here so the fsync and write fault tests near the end can run the tool's main inside
// this process through run_main_with_fault, rather than as a child.
int kiptor_inspect_main(int argc, char **argv);

namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Length of a whole a2m output: its file header followed by the OEM data area. The size checks
// below expect exactly this or 0xC0000, and the byte-count cases sit one byte to either side.
const size_t kA2mSize = OEM_DATA_FILE_HEADER_SIZE + SCL_SHARED_EFS_RAM_SIZE;

// Runs the built kiptor-inspect binary as a child process; the binary path is pushed to the front
// so that it becomes argv[0].
ProcessResult inspect(std::vector<std::string> args)
{
    args.insert(args.begin(), KIPTOR_INSPECT_BINARY);
    return run_process(args);
}

// Image 1's bytes, built once and shared by the file, device and extract tests; its parti_size of
// 1001 is why image 2 is placed at offset 1001 below.
const Bytes kSta = make_image(kStaName, 1001, 1, 0xA1B2C3D4, -5);
// Image 2 with a parti_size of 2000, so in the area below it spans offsets 1001 to 3000.
const Bytes kDyc = make_image(kDycName, 2000, 2);

Bytes both_images()
{
    // The area the intact cases start from: image 1 at 0, and image 2 where image 1's 1001 bytes
    // end, which is where the walk looks next. In the bare area the images may use 0xBFFFE
    // (786430) bytes, which is 0xC0000 less the two-byte CRC. The cases pass at parti_size 0xBFFFE
    // and report an overrun at 0xBFFFF (786431).
    return oem_area({{0, kSta}, {1001, kDyc}});
}

// Returns a copy with one byte changed by XOR 0x40, so that byte always differs from what it was;
// at must lie inside bytes, because operator[] does not check bounds.
Bytes flipped(Bytes bytes, size_t at)
{
    bytes[at] ^= 0x40;
    return bytes;
}

// Swaps the last two bytes, which hold the CRC; the cases that use it rely on those two bytes
// differing, since equal bytes would leave the input unchanged.
Bytes crc_swapped(Bytes bytes)
{
    std::swap(bytes[bytes.size() - 2], bytes[bytes.size() - 1]);
    return bytes;
}

// ---- files: each case one input, its JSON checked field by field ----

struct FileCase {
    // Printed as the test's name and returned by the name generator, so each name must be unique
    // and made only of letters, digits and underscores.
    const char *name;
    Bytes content;
    // Exit status expected from both the JSON run and the text run: 0 for intact, 1 for damaged.
    int status;
    // Only the keys listed here are compared; any other key the tool reports is ignored.
    json expected;  // fields of the input's JSON object that must match
};

// Lets gtest print a failing parameter by its name instead of dumping its content bytes.
void PrintTo(const FileCase &c, std::ostream *os)
{
    *os << c.name;
}

class InspectFile : public ::testing::TestWithParam<FileCase> {};

// Each case runs twice on one temporary file: once with --json, whose fields are checked, and once
// as text, where only the status and the verdict line are checked.
TEST_P(InspectFile, ReportsWhatItHolds)
{
    const FileCase &c = GetParam();
    TempPath file;
    file.write(c.content);
    ProcessResult r = inspect({"--json", file.path()});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // json::parse throws on output that is not JSON, which fails the test with the exception
    // rather than with an assertion message.
    json doc = json::parse(r.out);
    // ASSERT rather than EXPECT, because the lines after it index inputs[0].
    ASSERT_EQ(doc["inputs"].size(), 1u);
    // The top-level verdict must agree with the exit status.
    EXPECT_EQ(doc["intact"], c.status == 0);
    const json &got = doc["inputs"][0];
    EXPECT_EQ(got["path"], file.path());
    // size is the input's byte count, so a case built short or long shows up here.
    EXPECT_EQ(got["size"], c.content.size());
    // Compares only the keys the case lists, and prints the whole object on a mismatch.
    for (const auto &field : c.expected.items())
        EXPECT_EQ(got[field.key()], field.value()) << field.key() << " in " << got.dump();

    ProcessResult text = inspect({file.path()});
    EXPECT_EQ(text.status, c.status);
    // The text report gives the verdict on a line of its own, indented by two spaces, and it must
    // match the exit status.
    EXPECT_THAT(text.out, HasSubstr(c.status == 0 ? "  intact\n" : "  DAMAGED\n"));
}

// Builds the JSON expected for a found image. The header values are read from header_source with
// the library's accessors, so the expectation follows whatever bytes the case built. The name is
// read as a NUL-terminated string starting at the first byte. overruns is set only by the case
// whose image runs past the image space.
json image(unsigned id, uint32_t offset, const Bytes &header_source, bool overruns = false)
{
    return {{"id", id},
            {"found", true},
            {"offset", offset},
            {"overruns", overruns},
            {"header",
             {{"name", std::string(reinterpret_cast<const char *>(header_source.data()))},
              {"flash_parti_ver", nv_image_flash_parti_ver(header_source.data())},
              {"total_nv_item_number", nv_image_total_nv_item_number(header_source.data())},
              {"parti_size", nv_image_parti_size(header_source.data())}}}};
}

// The whole object expected for an image the walk never reaches: no offset, overruns or header
// keys at all.
json not_found(unsigned id)
{
    return {{"id", id}, {"found", false}};
}

// Expected images of both_images(): id 1 at offset 0 with kSta's header, and id 2 at offset 1001
// with kDyc's header.
const json kBothFound = json::array({image(1, 0, kSta), image(2, 1001, kDyc)});

// The groups are: the a2m output whole and damaged; the bare area; where the walk finds images;
// m2a's limits on parti_size (0 is fatal, 1 to 59 is shorter than the 60-byte header, 60 passes);
// the last header start; a2m's limits on a partition's image; and files that fit neither form.
// Damage placed after the headers keeps kBothFound found while intact turns false: byte 1500 lies
// 499 bytes into image 2, past its header.
INSTANTIATE_TEST_SUITE_P(
    Files, InspectFile,
    ::testing::Values(
        FileCase{"a2m_output", a2m_output(both_images()), 0,
                 {{"kind", "oem-a2m-output"}, {"header_matches", true}, {"images", kBothFound},
                  {"unreached_headers", json::array()}}},
        FileCase{"a2m_output_crc_swapped", crc_swapped(a2m_output(both_images())), 1,
                 {{"kind", "oem-a2m-output"}, {"intact", false}}},
        FileCase{"a2m_output_image_byte_flipped", flipped(a2m_output(both_images()), 40 + 500), 1,
                 {{"intact", false}, {"images", kBothFound}}},
        FileCase{"a2m_output_other_header", flipped(a2m_output(both_images()), 12), 1,
                 {{"header_matches", false}, {"intact", false}}},
        FileCase{"area", both_images(), 0,
                 {{"kind", "oem-area"}, {"intact", true}, {"images", kBothFound}}},
        FileCase{"area_crc_swapped", crc_swapped(both_images()), 1, {{"kind", "oem-area"}}},
        FileCase{"area_image_byte_flipped", flipped(both_images(), 1500), 1, {{"intact", false}}},
        FileCase{"odd_offsets",
                 oem_area({{0, header_only(kStaName, 4097)}, {4097, header_only(kDycName, 333)}}), 0,
                 {{"images", json::array({image(1, 0, header_only(kStaName, 4097)),
                                          image(2, 4097, header_only(kDycName, 333))})}}},
        FileCase{"image_past_the_image_space", oem_area({{0, header_only(kDycName, 0xBFFFF)}}), 1,
                 {{"images", json::array({not_found(1),
                                          image(2, 0, header_only(kDycName, 0xBFFFF), true)})},
                  {"problems", {"m2a skips image 2: image 2 at offset 0 overruns the oem data "
                                "area, skipped"}}}},
        FileCase{"unreachable_header",
                 oem_area({{0, header_only(kStaName, 1000)}, {7001, header_only(kDycName, 60)}}), 0,
                 {{"images", json::array({image(1, 0, header_only(kStaName, 1000)), not_found(2)})},
                  {"unreached_header_count", 1},
                  {"unreached_headers", json::array({7001})}}},
        // m2a's verdict on the images it finds, at each limit
        FileCase{"image_1_parti_size_0", oem_area({{0, header_only(kStaName, 0)}}), 1,
                 {{"problems", {"m2a stops at fatal check \"len != 0\" writing image 1 "
                                "(parti_size 0): image 2 is never restored"}}}},
        FileCase{"image_2_parti_size_0",
                 oem_area({{0, header_only(kStaName, 60)}, {60, header_only(kDycName, 0)}}), 1,
                 {{"problems", {"m2a stops at fatal check \"len != 0\" writing image 2 "
                                "(parti_size 0)"}}}},
        FileCase{"image_parti_size_1", oem_area({{0, header_only(kStaName, 1)}}), 1,
                 {{"problems", {"m2a skips image 1: image 1 at offset 0 is shorter than its 60-byte "
                                "header, skipped"}}}},
        FileCase{"image_parti_size_59", oem_area({{0, header_only(kStaName, 59)}}), 1,
                 {{"problems", {"m2a skips image 1: image 1 at offset 0 is shorter than its 60-byte "
                                "header, skipped"}}}},
        FileCase{"image_parti_size_60", oem_area({{0, header_only(kStaName, 60)}}), 0,
                 {{"problems", json::array()}}},
        FileCase{"image_ends_at_the_crc", oem_area({{0, header_only(kDycName, 0xBFFFE)}}), 0,
                 {{"images", json::array({not_found(1), image(2, 0, header_only(kDycName, 0xBFFFE))})}}},
        // the last start a header can have, and one past it
        FileCase{"unreached_header_at_last_start",
                 oem_area({{0, header_only(kStaName, 60)}, {0xBFFC3, header_only(kDycName, 59)}}), 0,
                 {{"unreached_headers", json::array({0xBFFC3})}}},
        FileCase{"no_header_past_last_start",
                 oem_area({{0, header_only(kStaName, 60)}, {0xBFFC4, header_only(kDycName, 58)}}), 0,
                 {{"unreached_headers", json::array()}}},
        FileCase{"unreached_header_one_before_last_start",
                 oem_area({{0, header_only(kStaName, 60)}, {0xBFFC2, header_only(kDycName, 60)}}), 0,
                 {{"unreached_headers", json::array({0xBFFC2})}}},
        // a2m's verdict on a partition's image: the area holds 0xBFFFE bytes
        FileCase{"partition_image_fills_the_area", partition_bytes(header_only(kStaName, 0xBFFFE), 0xC0200), 0,
                 {{"kind", "partition"}, {"problems", json::array()}}},
        FileCase{"partition_image_one_past_the_area",
                 partition_bytes(header_only(kStaName, 0xBFFFF), 0xC0200), 1,
                 {{"problems", {"a2m stops at fatal check \"oem_data_offset+expect_size <= "
                                "(BOOT_IMAGE_SIZE - CRC_VAL_SIZE)\": parti_size 786431, 786944 "
                                "bytes"}}}},
        FileCase{"partition_image_parti_size_0", partition_bytes(header_only(kStaName, 0), 1024), 1,
                 {{"parti_size_fits", false},
                  {"problems", {"a2m skips it: Partition image size 0 is shorter than its 60-byte header!; "
                                "the partition is not a valid nv backup file!"}}}},
        FileCase{"partition_image_shorter_than_header", partition_bytes(header_only(kStaName, 59), 1024),
                 1, {{"parti_size_fits", false},
                     {"problems", {"a2m skips it: Partition image size 59 is shorter than its 60-byte "
                                   "header!; the partition is not a valid nv backup file!"}}}},
        FileCase{"partition_image_a_header_long", partition_bytes(header_only(kStaName, 60), 1024), 0,
                 {{"parti_size_fits", true}, {"problems", json::array()}}},
        FileCase{"partition_image_and_crc_fill_it", partition_bytes(header_only(kStaName, 1022), 1024),
                 0, {{"parti_size_fits", true}, {"zero_fill_clean", true}}},
        FileCase{"partition_image_one_byte_before_the_crc", partition_bytes(header_only(kStaName, 1021), 1024),
                 0, {{"parti_size_fits", true}, {"problems", json::array()}}},
        FileCase{"partition_image_one_byte_too_long", partition_bytes(header_only(kStaName, 1023), 1024),
                 1, {{"parti_size_fits", false},
                     {"problems", {"a2m skips it: Partition image size 1023 reaches into the CRC of its "
                                   "0x400-byte partition!; the partition is not a valid nv backup file!"}}}},
        FileCase{"partition_image_fills_the_partition", partition_bytes(header_only(kStaName, 1024), 1024),
                 1, {{"parti_size_fits", false},
                     {"problems", {"a2m skips it: Partition image size 1024 reaches into the CRC of its "
                                   "0x400-byte partition!; the partition is not a valid nv backup file!"}}}},
        FileCase{"partition_image_beyond_it", partition_bytes(header_only(kStaName, 1025), 1024), 1,
                 {{"problems", {"a2m stops at fatal check \"(unsigned long)num_bytes >= "
                                "image_h_p->parti_size\": parti_size 1025, 1024 bytes"}}}},
        FileCase{"empty_area", oem_area({}), 0,
                 {{"images", json::array({not_found(1), not_found(2)})},
                  {"unreached_header_count", 0}}},
        FileCase{"one_byte_short", Bytes(SCL_SHARED_EFS_RAM_SIZE - 1), 1,
                 {{"kind", "partition"}, {"expected_oem_sizes", json::array({kA2mSize, 0xC0000})}}},
        FileCase{"one_byte_over", Bytes(kA2mSize + 1), 1,
                 {{"kind", "partition"}, {"expected_oem_sizes", json::array({kA2mSize, 0xC0000})}}},
        FileCase{"between_the_forms", Bytes(SCL_SHARED_EFS_RAM_SIZE + 1), 1, {{"kind", "partition"}}},
        FileCase{"empty_file", Bytes(), 1, {{"kind", "partition"}, {"crc", nullptr}, {"header", nullptr}}},
        FileCase{"partition_dump", partition_bytes(kSta, 8192), 0,
                 {{"kind", "partition"}, {"image_id", 1}, {"parti_size_fits", true},
                  {"zero_fill_clean", true}}}),
    [](const ::testing::TestParamInfo<FileCase> &i) { return i.param.name; });

// The zero fill line of the text report, at the partition's limits.
TEST(InspectText, NamesTheZeroFillInOneBase)
{
    // In a 1024-byte partition the last two bytes hold the CRC, so parti_size may range from 60 to
    // 1022. At 1022 there is no fill. At 1021 the fill is the single byte 1021, and at 1000 it is
    // bytes 1000 to 1021. A size of 1023 reaches into the CRC, so the report says it does not fit.
    struct {
        uint32_t parti_size;
        std::string line;
    } cases[] = {
        {1022, "  zero fill: none, the image ends where the CRC begins\n"},
        {1021, "  zero fill (bytes 1021 to 1021): zero, as kiptor writes it\n"},
        {1000, "  zero fill (bytes 1000 to 1021): zero, as kiptor writes it\n"},
        {1023, "  parti_size does NOT fit: a partition of 1024 bytes holds 60 to 1022\n"},
    };
    // Each size gets its own partition file, and the substring check lets the rest of the report
    // vary.
    for (const auto &c : cases) {
        TempPath file;
        file.write(partition_bytes(header_only(kStaName, c.parti_size), 1024));
        // Streaming parti_size labels which case failed.
        EXPECT_THAT(inspect({file.path()}).out, HasSubstr(c.line)) << c.parti_size;
    }
}

// Each input is searched from a fresh start, whatever the input before it
// found: here a stale start would find the header at 5000.
TEST(Inspect, EachInputIsSearchedAsByItsOwnRun)
{
    TempPath first, second;
    // Image 1's 5000 bytes lead the walk to image 2 at offset 5000, so this input finds both
    // images.
    first.write(oem_area({{0, header_only(kStaName, 5000)}, {5000, header_only(kDycName, 60)}}));
    // There is nothing at offset 0 here, so a fresh walk finds neither image and lists 5000 among
    // the unreached headers.
    second.write(oem_area({{5000, header_only(kStaName, 60)}}));
    ProcessResult r = inspect({"--json", first.path(), second.path()});
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["inputs"][0]["images"][1]["offset"], 5000);
    EXPECT_EQ(doc["inputs"][1]["images"], json::array({not_found(1), not_found(2)}));
    EXPECT_EQ(doc["inputs"][1]["unreached_headers"], json::array({5000}));
}

// ---- devices ----

struct DeviceCase {
    // Same shape as FileCase, but the content is placed on a loop device instead of in a file.
    const char *name;
    Bytes content;
    int status;
    json expected;
};

void PrintTo(const DeviceCase &c, std::ostream *os)
{
    *os << c.name;
}

// Sets byte 4000, which lies in the zero fill after kDyc's 2000-byte image, then seals the
// partition. The case expects zero_fill_clean false while intact stays true, so only the fill is
// damaged.
Bytes dirty_fill(Bytes partition)
{
    partition[4000] = 1;
    seal(partition);
    return partition;
}

class InspectDevice : public ::testing::TestWithParam<DeviceCase> {
protected:
    // Every case here needs a loop device, so each one is skipped where none can be made.
    void SetUp() override { SKIP_WITHOUT_LOOP_DEVICES(); }
};

TEST_P(InspectDevice, ReportsThePartition)
{
    const DeviceCase &c = GetParam();
    // The device is exactly as large as the content, so the tool sees the partition's real size.
    LoopDevice device(c.content.size(), c.content);
    ProcessResult r = inspect({"--json", device.path()});
    EXPECT_EQ(r.status, c.status) << r.err;
    json got = json::parse(r.out)["inputs"][0];
    // Every device case expects kind partition and block_device true, whatever the device holds.
    EXPECT_EQ(got["kind"], "partition");
    EXPECT_EQ(got["block_device"], true);
    for (const auto &field : c.expected.items())
        EXPECT_EQ(got[field.key()], field.value()) << field.key() << " in " << got.dump();
}

// The cases are: an intact image 2 whose header is read back; a non-zero fill under an intact CRC;
// a swapped CRC; a parti_size of 8191, which leaves no room for a two-byte CRC in 8192 bytes; and
// a name that matches neither image, so image_id is 0.
INSTANTIATE_TEST_SUITE_P(
    Partitions, InspectDevice,
    ::testing::Values(
        DeviceCase{"intact", partition_bytes(kDyc, 8192), 0,
                   {{"image_id", 2}, {"zero_fill_clean", true}, {"intact", true},
                    {"header", {{"name", kDycName}, {"flash_parti_ver", 0x00010002},
                                {"total_nv_item_number", 42}, {"parti_size", 2000}}}}},
        DeviceCase{"fill_not_zero", dirty_fill(partition_bytes(kDyc, 8192)), 0,
                   {{"zero_fill_clean", false}, {"intact", true}}},
        DeviceCase{"crc_swapped", crc_swapped(partition_bytes(kSta, 8192)), 1,
                   {{"image_id", 1}, {"intact", false}}},
        DeviceCase{"parti_size_too_large", partition_bytes(header_only(kStaName, 8191), 8192), 1,
                   {{"parti_size_fits", false}, {"intact", false}}},
        DeviceCase{"no_image_name", partition_bytes(make_image("VESK_STA_NVBKX", 100), 8192), 1,
                   {{"image_id", 0}, {"intact", false}}}),
    [](const ::testing::TestParamInfo<DeviceCase> &i) { return i.param.name; });

// ---- what is not an input ----

TEST(Inspect, ThingsThatAreNotInputsAreReportedWithoutWaiting)
{
    // Opening a FIFO that has no writer would block; the timeout turns such a hang into status 124
    // instead of a stuck test.
    TempPath fifo;
    ASSERT_EQ(mkfifo(fifo.path().c_str(), 0600), 0);
    // Three paths that are not inputs, given together: the run goes through all three, reports
    // each one on stderr in order, and exits 1.
    ProcessResult r = run_process({"/usr/bin/timeout", "20", KIPTOR_INSPECT_BINARY, "/nonexistent",
                                   "/tmp", fifo.path()});
    EXPECT_EQ(r.status, 1) << "124 is a run that waited until timeout ended it";
    // stderr must hold exactly these three lines, so nothing else is printed about any of them.
    EXPECT_EQ(r.err, "kiptor-inspect: /nonexistent: No such file or directory\n"
                     "kiptor-inspect: /tmp: is a directory\n"
                     "kiptor-inspect: " + fifo.path() + ": is a FIFO, not a file or a block device\n");
}

TEST(Inspect, UsageErrors)
{
    // Each of these must exit with 2 and print the usage: no input, an unknown flag, --force
    // without --extract-area, and --extract-area with two inputs.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {}, {"--bogus", "x"}, {"--force", "x"}, {"--extract-area", "out", "a", "b"}}) {
        ProcessResult r = inspect(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, HasSubstr("usage: kiptor-inspect"));
    }
}

// ---- --extract-area ----

TEST(InspectExtract, WritesWhatTheTailRecipeWritesAndM2aAcceptsIt)
{
    // The m2a half writes to a loop device, so the whole test is skipped without one.
    SKIP_WITHOUT_LOOP_DEVICES();
    TempPath output, area, recipe;
    output.write(a2m_output(both_images()));
    ProcessResult r = inspect({"--extract-area", area.path(), output.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The recipe the extraction must match byte for byte: the last 786432 bytes of the a2m output,
    // which is the area alone.
    run_process({"/bin/sh", "-c", "tail -c 786432 '" + output.path() + "' > '" + recipe.path() + "'"});
    EXPECT_EQ(area.read(), recipe.read());
    EXPECT_EQ(area.read().size(), SCL_SHARED_EFS_RAM_SIZE);

    LoopDevice partition(8192);
    // kiptor m2a restores from the extracted area onto the loop device named for image 1. The
    // device must then hold kSta laid out as an 8192-byte partition, which shows the area is
    // usable as well as equal.
    ProcessResult m2a = run_kiptor({"-d", "m2a", "-b", "1:" + partition.path(), "-o", area.path()});
    EXPECT_EQ(m2a.status, 0);
    EXPECT_THAT(m2a.err, HasSubstr("writing file " + partition.path() + " is successful."));
    EXPECT_EQ(partition.contents(), partition_bytes(kSta, 8192));
}

TEST(InspectExtract, RefusesAndWritesNothing)
{
    // Each case is a reason to refuse: a CRC that does not match, an area without the a2m file
    // header, and a header changed at byte 0.
    struct {
        const char *name;
        Bytes input;
        std::string message;
    } cases[] = {
        {"broken_crc", crc_swapped(a2m_output(both_images())), "the area's CRC is broken"},
        {"area_alone", both_images(), "not an a2m output"},
        {"other_header", flipped(a2m_output(both_images()), 0), "not an a2m output"},
    };
    for (const auto &c : cases) {
        TempPath input, out;
        input.write(c.input);
        ProcessResult r = inspect({"--extract-area", out.path(), input.path()});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_THAT(r.err, HasSubstr(c.message + ": nothing extracted")) << c.name;
        // A refused run must not even create the output.
        EXPECT_FALSE(out.exists()) << c.name;
    }
}

// ---- --extract-area: nothing destroyed that the run did not create ----

class ExtractTo : public ::testing::Test {
protected:
    // Each test gets a fresh folder whose only file is an a2m output used as the input, so
    // others() can show every file a run left behind.
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in place, so dir is copied into dir_ only after the call has
        // succeeded.
        char dir[] = "/tmp/kiptor-extract.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        input_ = dir_ + "/oemdata.mbn";
        write_file(input_, a2m_output(both_images()));
    }
    // rm -rf because tests leave folders, links, FIFOs and device nodes behind.
    void TearDown() override { run_process({"/bin/rm", "-rf", dir_}); }

    // What the folder holds besides the input, by name.
    std::vector<std::string> others() const
    {
        std::vector<std::string> names;
        DIR *dir = opendir(dir_.c_str());
        // Collects every entry except ".", ".." and the input, so a leftover temporary file shows
        // up in the comparison.
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && dir_ + "/" + name != input_)
                names.push_back(name);
        }
        closedir(dir);
        // readdir returns names in no fixed order; sorting makes the comparison with a literal
        // list stable.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_, input_;
};

// A new output must hold exactly the area and have mode 0600. Masking with 07777 keeps the setuid,
// setgid and sticky bits in the comparison, so they must be clear too. It must also be the only
// file added.
TEST_F(ExtractTo, ANewFileForTheOwnerOnly)
{
    std::string out = dir_ + "/area.mbn";
    ProcessResult r = inspect({"--extract-area", out, input_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), both_images());
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(others(), std::vector<std::string>{"area.mbn"});
}

// Started with standard output or error closed, kiptor-inspect has them on
// the null device before it opens anything: the area file takes neither
// number, and the report goes nowhere rather than failing.
TEST_F(ExtractTo, WithStandardOutputOrErrorClosedOnlyTheAreaIsWritten)
{
    // Each descriptor in turn is closed in the child before exec; the lambda's result tells
    // run_process_prepared whether the close worked.
    for (int closed : {STDOUT_FILENO, STDERR_FILENO}) {
        std::string out = dir_ + "/area.mbn";
        ProcessResult r = run_process_prepared({KIPTOR_INSPECT_BINARY, "--extract-area", out, input_},
                                               [&] { return close(closed) == 0; });
        EXPECT_EQ(r.status, 0) << "descriptor " << closed;
        EXPECT_EQ(read_file(out), both_images()) << "descriptor " << closed;
        EXPECT_EQ(others(), std::vector<std::string>{"area.mbn"});
        // Removed so that the second round creates area.mbn afresh instead of meeting an existing
        // file and refusing it.
        unlink(out.c_str());
    }
}

// Without --force an existing file is refused and keeps its 10 bytes. With --force it is replaced
// by the whole area, and no temporary file remains.
TEST_F(ExtractTo, ARegularFileOnlyWhenForcedAndThenWhole)
{
    std::string out = dir_ + "/area.mbn";
    write_file(out, Bytes(10, 7));
    ProcessResult r = inspect({"--extract-area", out, input_});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("File exists (--force replaces it)"));
    EXPECT_EQ(read_file(out), Bytes(10, 7));
    // --force placed after --extract-area's argument is accepted as well.
    r = inspect({"--extract-area", out, "--force", input_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(out), both_images());
    EXPECT_EQ(others(), std::vector<std::string>{"area.mbn"});
}

// What is no regular file is refused without being opened for writing: a
// FIFO without a reader would hang the run, a device would be written.
TEST_F(ExtractTo, NothingButARegularFileEvenForced)
{
    // Five outputs that are not regular files, each refused even with --force: a FIFO, a character
    // device node, a folder, a symlink to a regular file, and a symlink to standard output.
    std::string fifo = dir_ + "/fifo", device = dir_ + "/null-device", folder = dir_ + "/folder",
                link = dir_ + "/link", target = dir_ + "/target", stdout_link = dir_ + "/stdout";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // /proc/self/fd/1 resolves in whichever process opens it, so following this link would write
    // the area into the tool's own report stream.
    ASSERT_EQ(symlink("/proc/self/fd/1", stdout_link.c_str()), 0);
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_file(target, Bytes(5, 1));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    for (const std::string &out : {fifo, device, folder, link, stdout_link}) {
        // The timeout guards against an open that blocks on the FIFO.
        ProcessResult r = run_process({"/usr/bin/timeout", "20", KIPTOR_INSPECT_BINARY, "--force",
                                       "--extract-area", out, input_});
        EXPECT_EQ(r.status, 1) << out << ": 124 is a run that waited until timeout ended it";
        EXPECT_THAT(r.err, HasSubstr(out + ": is not a regular file: nothing extracted")) << out;
    }
    struct stat st;
    // After all the runs, the device node is still a character device with the same numbers, and
    // the link's target keeps its five bytes.
    ASSERT_EQ(lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 7));
    EXPECT_EQ(read_file(target), Bytes(5, 1));
    // None of the runs added or removed an entry.
    EXPECT_EQ(others(),
              (std::vector<std::string>{"fifo", "folder", "link", "null-device", "stdout", "target"}));
}

TEST_F(ExtractTo, NoLoopDevice)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    // A 1 MiB loop device filled with 0x5A, reached through a node made inside the test folder.
    LoopDevice device(1024 * 1024, Bytes(1024 * 1024, 0x5A));
    std::string node = device.node_at(dir_ + "/loop-node");
    ProcessResult r = inspect({"--force", "--extract-area", node, input_});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("is not a regular file"));
    // The refusal must leave every byte of the device as it was.
    EXPECT_EQ(device.contents(), Bytes(1024 * 1024, 0x5A));
}

// A write that fails part-way, onto a full file system or past the file
// size limit with the input itself as OUT, leaves OUT as it was.
TEST_F(ExtractTo, AFailedWriteLeavesTheOldFile)
{
    SKIP_WITHOUT_TMPFS();
    // A 512 KiB tmpfs cannot hold the 786432-byte area, so the write must fail with ENOSPC.
    TmpfsMount small(512 * 1024);
    std::string out = small.path() + "/area.mbn";
    write_file(out, Bytes(100 * 1024, 3));
    ProcessResult r = inspect({"--force", "--extract-area", out, input_});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("No space left on device: nothing extracted"));
    // The old 100 KiB file must survive the failed write, and the ls check shows that no temporary
    // file was left on the small mount.
    EXPECT_EQ(read_file(out), Bytes(100 * 1024, 3));
    EXPECT_EQ(run_process({"/bin/sh", "-c", "ls -A '" + small.path() + "'"}).out, "area.mbn\n");

    Bytes input_before = read_file(input_);
    // The input is also the output here, and the shell's file size limit lies far below the area's
    // size, so writing stops with EFBIG.
    r = run_process({"/bin/sh", "-c", "ulimit -f 100; exec '" KIPTOR_INSPECT_BINARY
                                      "' --force --extract-area '" + input_ + "' '" + input_ + "'"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("File too large: nothing extracted"));
    EXPECT_EQ(read_file(input_), input_before);
    // Only the input remains, so no temporary file was left beside it.
    EXPECT_TRUE(others().empty());
}

// Links another user planted in a sticky world-writable folder are not
// followed, as the output's folder (also behind root's own link) or as the
// output itself, forced or not: nothing is written through them. Links of
// root's, also in that folder, lead to the output as ever.
TEST_F(ExtractTo, PlantedLinksAreNotFollowed)
{
    // shared plays a sticky world-writable folder, victim the place the planted links lead to, and
    // real the place root's own links lead to.
    const std::string shared = dir_ + "/shared", victim = dir_ + "/victim", real = dir_ + "/real";
    for (const std::string &folder : {shared, victim, real})
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    // lchown sets the owner of the link itself, not of its target; giving a link to another uid
    // needs root.
    auto link_owned = [](const std::string &target, const std::string &at, uid_t owner) {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
        ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
    };
    // Links owned by uid 65534 in the shared folder: one to the victim folder, one to a file
    // inside it.
    link_owned(victim, shared + "/planted-folder", 65534);
    link_owned(victim + "/area.mbn", shared + "/planted-file", 65534);
    // Root's link in dir_ leads to the planted folder link, so the planted link is reached through
    // root's own link. The next two, also owned by root, lead to real.
    link_owned(shared + "/planted-folder", dir_ + "/root-link", 0);
    link_owned(real, shared + "/root-folder", 0);
    link_owned(real, dir_ + "/real-link", 0);
    // Placed in the victim's file on forced runs, to show it survives untouched.
    const Bytes precious(9, 'p');

    const struct {
        const char *name;
        std::string out;
        const char *why;
    } refused[] = {
        {"planted_link_as_folder", shared + "/planted-folder/area.mbn", "not followed"},
        {"planted_link_behind_roots_link", dir_ + "/root-link/area.mbn", "not followed"},
        {"planted_link_as_the_output", shared + "/planted-file", "is not a regular file"},
    };
    // Each refused output is tried first without --force and then with it.
    for (const auto &c : refused) {
        for (bool force : {false, true}) {
            const std::string label = std::string(c.name) + (force ? " forced" : "");
            const bool victim_file = force;  // forced: a file to replace; else a new one
            if (victim_file)
                write_file(victim + "/area.mbn", precious);
            std::vector<std::string> args = {"--extract-area", c.out, input_};
            if (force)
                args.insert(args.begin(), "--force");
            ProcessResult r = inspect(args);
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_THAT(r.err, HasSubstr(c.why)) << label;
            EXPECT_THAT(r.err, HasSubstr("nothing extracted")) << label;
            // The victim folder must hold only the precious file on forced runs and nothing
            // otherwise, so nothing was written through the link.
            std::string listing = run_process({"/bin/ls", "-A", victim}).out;
            EXPECT_EQ(listing, victim_file ? "area.mbn\n" : "") << label;
            if (victim_file) {
                EXPECT_EQ(read_file(victim + "/area.mbn"), precious) << label;
                // Removed so that the next case's unforced run starts from an empty victim folder.
                ASSERT_EQ(unlink((victim + "/area.mbn").c_str()), 0);
            }
            // The shared folder keeps only its three links, so no temporary file was made there
            // either.
            EXPECT_EQ(run_process({"/bin/ls", "-A", shared}).out, "planted-file\nplanted-folder\nroot-folder\n")
                << label;
        }
    }

    // Both of root's links are followed, the one in dir_ and the one in the sticky folder. A first
    // run creates real/area.mbn, a forced second run replaces it, and no other file appears.
    for (const std::string &out : {dir_ + "/real-link/area.mbn", shared + "/root-folder/area.mbn"}) {
        ProcessResult r = inspect({"--extract-area", out, input_});
        EXPECT_EQ(r.status, 0) << out << r.err;
        EXPECT_EQ(read_file(real + "/area.mbn"), both_images()) << out;
        r = inspect({"--force", "--extract-area", out, input_});
        EXPECT_EQ(r.status, 0) << out << r.err;
        EXPECT_EQ(run_process({"/bin/ls", "-A", real}).out, "area.mbn\n") << out;
        ASSERT_EQ(unlink((real + "/area.mbn").c_str()), 0);
    }
}

// The output's folder in every form a path names it: none (this folder),
// the root's, and with doubled slashes.
TEST_F(ExtractTo, TheOutputsFolderInEveryForm)
{
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    // Each case gives the working folder, OUT as written, and the path the area must land at;
    // substr(1) drops the leading slash so the path is relative to /.
    const struct {
        std::string cwd, out, written;
    } cases[] = {
        {dir_, "area.mbn", dir_ + "/area.mbn"},
        {dir_, "sub//area.mbn", dir_ + "/sub/area.mbn"},
        {"/", dir_.substr(1) + "///sub/area.mbn", dir_ + "/sub/area.mbn"},
        {"/", dir_ + "/./sub/../area.mbn", dir_ + "/area.mbn"},
    };
    for (const auto &c : cases) {
        // The shell changes to the case's folder and then execs the tool, so OUT is resolved
        // against that folder.
        ProcessResult r = run_process({"/bin/sh", "-c", "cd '" + c.cwd + "' && exec '" KIPTOR_INSPECT_BINARY
                                       "' --extract-area '" + c.out + "' '" + input_ + "'"});
        EXPECT_EQ(r.status, 0) << c.out << r.err;
        EXPECT_EQ(read_file(c.written), both_images()) << c.out;
        // Unlinked after each case so that no case finds a file left by the one before.
        ASSERT_EQ(unlink(c.written.c_str()), 0);
    }
    // A trailing slash names a folder, so the output is refused as not a regular file.
    ProcessResult r = inspect({"--extract-area", dir_ + "/sub/", input_});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("is not a regular file: nothing extracted"));
}

// Runs kiptor_inspect_main inside this process with rule applied and returns only the exit status;
// argv[0] is a plain name.
int inspect_main_with_fault(std::vector<std::string> args, const FaultRule &rule)
{
    args.insert(args.begin(), "kiptor-inspect");
    return run_main_with_fault(kiptor_inspect_main, args, rule).status;
}

// A failing fsync of the written area must leave no trace. With a new output nothing remains. With
// --force the old 10 bytes are kept.
TEST_F(ExtractTo, AFailedFlushLeavesNothing)
{
    std::string out = dir_ + "/area.mbn";
    EXPECT_EQ(inspect_main_with_fault({"--extract-area", out, input_}, fault_rule(FaultCall::fsync)), 1);
    EXPECT_TRUE(others().empty());
    write_file(out, Bytes(10, 7));
    EXPECT_EQ(inspect_main_with_fault({"--force", "--extract-area", out, input_},
                                      fault_rule(FaultCall::fsync)), 1);
    EXPECT_EQ(read_file(out), Bytes(10, 7));
    EXPECT_EQ(others(), std::vector<std::string>{"area.mbn"});
}

// The area is in place, but its folder's entry may not survive a power cut:
// that is said, and the run fails.
TEST_F(ExtractTo, AFailedFolderFlushIsReported)
{
    std::string out = dir_ + "/area.mbn";
    // The rule's 1 lets one fsync through before failing, so the area is in place and only the
    // folder's flush fails. The run still exits 1 with the warning.
    ProcessResult r = run_main_with_fault(kiptor_inspect_main,
                                          {"kiptor-inspect", "--extract-area", out, input_},
                                          fault_rule(FaultCall::fsync, 1));  // the file's passes
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(out + ": written, but its folder could not be flushed "
                                       "(Input/output error): it may be lost at a power cut"));
    EXPECT_EQ(read_file(out), both_images());
    EXPECT_EQ(others(), std::vector<std::string>{"area.mbn"});
}

// Short writes are written on from where they stopped.
TEST_F(ExtractTo, ShortWritesAreCarriedOn)
{
    std::string out = dir_ + "/area.mbn";
    // The rule makes writes come up short. The tool must keep writing until all
    // SCL_SHARED_EFS_RAM_SIZE bytes are out, exit 0, and leave a file equal to the area.
    EXPECT_EQ(inspect_main_with_fault({"--extract-area", out, input_},
                                      fault_rule(FaultCall::write, 0, false, 1000, SCL_SHARED_EFS_RAM_SIZE)),
              0);
    EXPECT_EQ(read_file(out), both_images());
}

// ---- what the report says of paths, and where it goes ----

// Names with bytes that forge lines, colour a terminal or are no UTF-8.
TEST(InspectPaths, AreEscapedInTextAndKeptInJson)
{
    // The names are made in a folder of their own, removed one by one, and then the folder itself
    // is removed.
    char dir[] = "/tmp/kiptor-paths.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string R = "\xef\xbf\xbd";  // U+FFFD, for each byte that is no UTF-8
    // For names that are not UTF-8, the json field has one U+FFFD for each byte that cannot be
    // decoded. "bad\xff\xc3(" gives two: \xff is never valid, and \xc3 is not continued by '('.
    // "d800\xed\xa0\x80" gives three, one for each byte of the surrogate.
    struct {
        std::string name;
        std::string text;  // as the text report prints it
        std::string json;  // as JSON gives it back; empty: the name itself
    } cases[] = {
        {"\xc3\xa9t\xc3\xa9.mbn", "\xc3\xa9t\xc3\xa9.mbn", ""},
        {"a\\b \"q\".mbn", "a\\\\b \"q\".mbn", ""},
        {"line\nintact\n.mbn", "line\\x0aintact\\x0a.mbn", ""},
        {"\x1b[31mred.mbn", "\\x1b[31mred.mbn", ""},
        // the limits of the control bytes
        {"us\x1f.mbn", "us\\x1f.mbn", ""},
        {"space .mbn", "space .mbn", ""},
        {"tilde~.mbn", "tilde~.mbn", ""},
        {"del\x7f.mbn", "del\\x7f.mbn", ""},
        // C1 controls, U+0080 to U+009F, as their two bytes
        {"u80\xc2\x80.mbn", "u80\\xc2\\x80.mbn", ""},
        {"nel\xc2\x85.mbn", "nel\\xc2\\x85.mbn", ""},
        {"csi\xc2\x9b" "31mred.mbn", "csi\\xc2\\x9b" "31mred.mbn", ""},
        {"u9f\xc2\x9f.mbn", "u9f\\xc2\\x9f.mbn", ""},
        {"nbsp\xc2\xa0.mbn", "nbsp\xc2\xa0.mbn", ""},
        // line and paragraph separators and bidirectional controls, which
        // break or reorder a line as it is shown, as their bytes; their
        // neighbours as they are
        {"alm\xd8\x9c.mbn", "alm\\xd8\\x9c.mbn", ""},
        {"u61b\xd8\x9b.mbn", "u61b\xd8\x9b.mbn", ""},
        {"zwj\xe2\x80\x8d.mbn", "zwj\xe2\x80\x8d.mbn", ""},
        {"lrm\xe2\x80\x8e.mbn", "lrm\\xe2\\x80\\x8e.mbn", ""},
        {"rlm\xe2\x80\x8f.mbn", "rlm\\xe2\\x80\\x8f.mbn", ""},
        {"u2027\xe2\x80\xa7.mbn", "u2027\xe2\x80\xa7.mbn", ""},
        {"lsep\xe2\x80\xa8.mbn", "lsep\\xe2\\x80\\xa8.mbn", ""},
        {"psep\xe2\x80\xa9.mbn", "psep\\xe2\\x80\\xa9.mbn", ""},
        {"lre\xe2\x80\xaa.mbn", "lre\\xe2\\x80\\xaa.mbn", ""},
        {"rlo\xe2\x80\xae.mbn", "rlo\\xe2\\x80\\xae.mbn", ""},
        {"nnbsp\xe2\x80\xaf.mbn", "nnbsp\xe2\x80\xaf.mbn", ""},
        {"u2065\xe2\x81\xa5.mbn", "u2065\xe2\x81\xa5.mbn", ""},
        {"lri\xe2\x81\xa6.mbn", "lri\\xe2\\x81\\xa6.mbn", ""},
        {"pdi\xe2\x81\xa9.mbn", "pdi\\xe2\\x81\\xa9.mbn", ""},
        {"u206a\xe2\x81\xaa.mbn", "u206a\xe2\x81\xaa.mbn", ""},
        {"lone\xc2.mbn", "lone\\xc2.mbn", "lone" + R + ".mbn"},
        {"cont\x9b.mbn", "cont\\x9b.mbn", "cont" + R + ".mbn"},
        {"bad\xff\xc3(.mbn", "bad\\xff\\xc3(.mbn", "bad" + R + R + "(.mbn"},
        // surrogates, overlong forms and code points past U+10FFFF are no UTF-8
        {"d7ff\xed\x9f\xbf.mbn", "d7ff\xed\x9f\xbf.mbn", ""},
        {"d800\xed\xa0\x80.mbn", "d800\\xed\\xa0\\x80.mbn", "d800" + R + R + R + ".mbn"},
        {"dfff\xed\xbf\xbf.mbn", "dfff\\xed\\xbf\\xbf.mbn", "dfff" + R + R + R + ".mbn"},
        {"e000\xee\x80\x80.mbn", "e000\xee\x80\x80.mbn", ""},
        {"over2\xc0\xaf.mbn", "over2\\xc0\\xaf.mbn", "over2" + R + R + ".mbn"},
        {"over3\xe0\x80\xaf.mbn", "over3\\xe0\\x80\\xaf.mbn", "over3" + R + R + R + ".mbn"},
        {"least3\xe0\xa0\x80.mbn", "least3\xe0\xa0\x80.mbn", ""},
        {"max\xf4\x8f\xbf\xbf.mbn", "max\xf4\x8f\xbf\xbf.mbn", ""},
        {"past\xf4\x90\x80\x80.mbn", "past\\xf4\\x90\\x80\\x80.mbn", "past" + R + R + R + R + ".mbn"},
    };
    // Each name holds both images and is inspected as text and as JSON. In the text, no escape
    // byte, C1 control or bidirectional control may appear anywhere, not just in the path.
    for (const auto &c : cases) {
        std::string path = std::string(dir) + "/" + c.name;
        write_file(path, both_images());
        ProcessResult text = inspect({path});
        // Everything before ": OEM data file" is the printed path, so the whole escaped name is
        // compared, including the folder.
        EXPECT_EQ(text.out.substr(0, text.out.find(": OEM data file")), std::string(dir) + "/" + c.text);
        EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
        for (const char *c1 : {"\xc2\x80", "\xc2\x85", "\xc2\x9b", "\xc2\x9f"})
            EXPECT_EQ(text.out.find(c1), std::string::npos) << c.text;
        for (const char *bidi : {"\xe2\x80\xae", "\xe2\x81\xa6"})
            EXPECT_EQ(text.out.find(bidi), std::string::npos) << c.text;
        ProcessResult r = inspect({"--json", path});
        for (const char *c1 : {"\xc2\x80", "\xc2\x85", "\xc2\x9b", "\xc2\x9f", "\xe2\x80\xae"})
            EXPECT_EQ(r.out.find(c1), std::string::npos) << "JSON escapes them as \\u0080 to \\u009f, \\u202e";
        json got = json::parse(r.out)["inputs"][0];
        // A valid UTF-8 name comes back unchanged as path, with no path_hex. Otherwise path
        // carries the replacements, and path_hex gives the exact bytes of the whole path, folder
        // included, as two lowercase hex digits per byte.
        if (c.json.empty()) {
            EXPECT_EQ(got["path"], path);
            EXPECT_FALSE(got.contains("path_hex")) << c.text;
        } else {
            EXPECT_EQ(got["path"], std::string(dir) + "/" + c.json);
            std::string hex;
            for (unsigned char b : path) {
                char two[3];
                // Two hex digits and the NUL fit in the three chars of two, since b is at most
                // 0xff.
                snprintf(two, sizeof(two), "%02x", b);
                hex += two;
            }
            EXPECT_EQ(got["path_hex"], hex) << c.text;
        }
        unlink(path.c_str());
    }
    rmdir(dir);
}

TEST(InspectOutput, AReportThatCannotBeWrittenFails)
{
    TempPath file, full;
    file.write(both_images());
    // a node of the full device in the test's own folder
    ASSERT_EQ(mknod(full.path().c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
    // The report goes to the full device's node in both forms, and each must exit 3. The empty
    // flag only leaves an extra space in the command, which the shell ignores.
    for (const char *json_flag : {"--json", ""}) {
        std::vector<std::string> args = {"/bin/sh", "-c",
                                         std::string("exec '" KIPTOR_INSPECT_BINARY "' ") + json_flag +
                                             " '" + file.path() + "' >'" + full.path() + "'"};
        ProcessResult r = run_process(args);
        EXPECT_EQ(r.status, 3);
        // stderr holds only this line, so nothing else about the input is reported.
        EXPECT_EQ(r.err, "kiptor-inspect: the report could not be written: No space left on device\n");
    }
}

// A reader gone from the pipe: the report fails as on a full device, with
// its reason, never by SIGPIPE (141).
TEST(InspectOutput, AReportIntoAClosedPipeFailsWithoutASignal)
{
    TempPath file;
    file.write(both_images());
    for (std::vector<std::string> args : {std::vector<std::string>{file.path()},
                                          std::vector<std::string>{"--json", file.path()}}) {
        args.insert(args.begin(), KIPTOR_INSPECT_BINARY);
        // The child's stdout is a pipe whose reader is already gone, so the write fails with
        // EPIPE. Status 3 with that reason is expected in both report forms.
        ProcessResult r = run_process_into_closed_pipe(args);
        // args[1] is the first argument after the binary: the path for the text form, "--json" for
        // the other, which labels the failing form.
        EXPECT_EQ(r.status, 3) << args[1];
        EXPECT_EQ(r.err, "kiptor-inspect: the report could not be written: Broken pipe\n");
    }
}

}  // namespace
