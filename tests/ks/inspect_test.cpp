// kiptor-inspect run as a maintainer runs it, on files, loop devices and
// things that are neither; its JSON read back with a JSON parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kiptor_run.h"
#include "ks_test_util.h"
#include "loop_device.h"
#include "nv_bk_parti_lib.h"

namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Length of a whole a2m output file, the file header followed by the area. It is one of the two
// sizes the partition cases expect in expected_oem_sizes, and one_byte_over is built one byte past
// it.
const size_t kA2mSize = OEM_DATA_FILE_HEADER_SIZE + SCL_SHARED_EFS_RAM_SIZE;

// Puts the inspect binary in front as argv[0]. run_process then returns its exit status and the
// captured out and err.
ProcessResult inspect(std::vector<std::string> args)
{
    args.insert(args.begin(), KIPTOR_INSPECT_BINARY);
    return run_process(args);
}

// Builds what a2m writes: a file header filled by the library, followed by the area bytes
// unchanged.
Bytes a2m_output(const Bytes &area)
{
    Bytes file(OEM_DATA_FILE_HEADER_SIZE);
    oem_data_file_header_bytes(file.data());
    file.insert(file.end(), area.begin(), area.end());
    return file;
}

// Gives a 60-byte image, since make_image never makes fewer, whose parti_size field at offset 40
// is then overwritten. For example, header_only(kStaName, 4097) is 60 bytes whose header claims
// 4097, which places the next header at 4097 without writing 4097 bytes.
Bytes header_only(const char *name, uint32_t parti_size)
{
    Bytes image = make_image(name, 60);
    put_le32(image, 40, parti_size);
    return image;
}

// kSta is 1001 bytes, so in both_images the second header starts exactly where kSta's parti_size
// says it ends.
const Bytes kSta = make_image(kStaName, 1001, 1, 0xA1B2C3D4, -5);
const Bytes kDyc = make_image(kDycName, 2000, 2);

// Puts kSta at offset 0 and kDyc at 1001, which are the offsets kBothFound expects, then seals the
// area.
Bytes both_images()
{
    return oem_area({{0, kSta}, {1001, kDyc}});
}

// Takes the bytes by value and XORs 0x40 into one byte, so it returns a copy with one bit changed.
Bytes flipped(Bytes bytes, size_t at)
{
    bytes[at] ^= 0x40;
    return bytes;
}

// Swaps the final two bytes. Every case built with it expects the input to be reported damaged, so
// those two bytes must differ.
Bytes crc_swapped(Bytes bytes)
{
    std::swap(bytes[bytes.size() - 2], bytes[bytes.size() - 1]);
    return bytes;
}

// ---- files: each case one input, its JSON checked field by field ----

struct FileCase {
    // Also used as the gtest name through the lambda at the end of the instantiation, so it may
    // hold only letters, digits and underscores.
    const char *name;
    Bytes content;
    // Expected exit status of kiptor-inspect: 0 when intact, 1 when damaged.
    int status;
    // Only the keys present here are compared, so a case can pin a few fields and leave the rest
    // unchecked.
    json expected;  // fields of the input's JSON object that must match
};

// Printing only the name keeps gtest from dumping the whole byte vector when a case fails.
void PrintTo(const FileCase &c, std::ostream *os)
{
    *os << c.name;
}

class InspectFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(InspectFile, ReportsWhatItHolds)
{
    const FileCase &c = GetParam();
    TempPath file;
    file.write(c.content);
    ProcessResult r = inspect({"--json", file.path()});
    // Out and err are streamed only on a mismatch, to show what the tool said.
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // json::parse throws on malformed output, which fails the test instead of comparing garbage.
    json doc = json::parse(r.out);
    // ASSERT rather than EXPECT, because the lines below index inputs[0].
    ASSERT_EQ(doc["inputs"].size(), 1u);
    // The top-level intact flag must agree with the exit status.
    EXPECT_EQ(doc["intact"], c.status == 0);
    const json &got = doc["inputs"][0];
    EXPECT_EQ(got["path"], file.path());
    EXPECT_EQ(got["size"], c.content.size());
    for (const auto &field : c.expected.items())
        EXPECT_EQ(got[field.key()], field.value()) << field.key() << " in " << got.dump();

    // A second run without --json checks that the text report gives the same status and carries a
    // two-space-indented intact or DAMAGED line.
    ProcessResult text = inspect({file.path()});
    EXPECT_EQ(text.status, c.status);
    EXPECT_THAT(text.out, HasSubstr(c.status == 0 ? "  intact\n" : "  DAMAGED\n"));
}

// Expected JSON for a found image. The header values are read back through the library accessors
// from the same bytes that were placed, so they follow whatever make_image wrote. The name is read
// up to the first NUL, which make_image supplies by zeroing 32 bytes before copying a name shorter
// than 32.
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

// The comparison is whole-object equality, so a missing image must carry no keys beyond id and
// found.
json not_found(unsigned id)
{
    return {{"id", id}, {"found", false}};
}

// Image 1 is kSta at offset 0 and image 2 is kDyc at offset 1001, as both_images places them.
const json kBothFound = json::array({image(1, 0, kSta), image(2, 1001, kDyc)});

// In image_past_the_image_space, a DYC header at 0 claims 0xBFFFF (786431) bytes, so image 1 is
// not found and image 2 is marked as overrunning. In unreachable_header, STA claims 1000, so the
// search goes on at 1000 and never reaches the DYC header at 7001, which is listed instead.
// one_byte_short and one_byte_over match neither the a2m length nor 0xC0000, so they fall to
// partition. empty_file has no CRC or header to report.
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
                  {"problems", {"m2a skips image 2: it overruns the oem data area (offset 0, "
                                "parti_size 786431)"}}}},
        FileCase{"unreachable_header",
                 oem_area({{0, header_only(kStaName, 1000)}, {7001, header_only(kDycName, 60)}}), 0,
                 {{"images", json::array({image(1, 0, header_only(kStaName, 1000)), not_found(2)})},
                  {"unreached_header_count", 1},
                  {"unreached_headers", json::array({7001})}}},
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

// Each input is searched from a fresh start, whatever the input before it
// found: here a stale start would find the header at 5000.
TEST(Inspect, EachInputIsSearchedAsByItsOwnRun)
{
    // The first file chains STA at 0 to DYC at 5000. The second file has its only header at 5000,
    // with nothing at 0.
    TempPath first, second;
    first.write(oem_area({{0, header_only(kStaName, 5000)}, {5000, header_only(kDycName, 60)}}));
    second.write(oem_area({{5000, header_only(kStaName, 60)}}));
    ProcessResult r = inspect({"--json", first.path(), second.path()});
    json doc = json::parse(r.out);
    // STA's parti_size of 5000 leads the first run to DYC at 5000.
    EXPECT_EQ(doc["inputs"][0]["images"][1]["offset"], 5000);
    // With nothing at offset 0, neither image is found in the second file, and its header at 5000
    // shows up only as unreached.
    EXPECT_EQ(doc["inputs"][1]["images"], json::array({not_found(1), not_found(2)}));
    EXPECT_EQ(doc["inputs"][1]["unreached_headers"], json::array({5000}));
}

// ---- devices ----

struct DeviceCase {
    const char *name;
    Bytes content;
    int status;
    json expected;
};

void PrintTo(const DeviceCase &c, std::ostream *os)
{
    *os << c.name;
}

// Sets a byte at 4000, past kDyc's 2000 bytes and inside the zero fill, then reseals. The CRC
// therefore still holds, and the fill_not_zero case expects intact true with zero_fill_clean false
// and status 0.
Bytes dirty_fill(Bytes partition)
{
    partition[4000] = 1;
    seal(partition);
    return partition;
}

class InspectDevice : public ::testing::TestWithParam<DeviceCase> {
protected:
    // Done in SetUp, so every parameter is skipped on hosts without loop devices.
    void SetUp() override { SKIP_WITHOUT_LOOP_DEVICES(); }
};

TEST_P(InspectDevice, ReportsThePartition)
{
    const DeviceCase &c = GetParam();
    // The loop device is sized to the content, so the partition is exactly the bytes given.
    LoopDevice device(c.content.size(), c.content);
    ProcessResult r = inspect({"--json", device.path()});
    EXPECT_EQ(r.status, c.status) << r.err;
    json got = json::parse(r.out)["inputs"][0];
    EXPECT_EQ(got["kind"], "partition");
    EXPECT_EQ(got["block_device"], true);
    for (const auto &field : c.expected.items())
        EXPECT_EQ(got[field.key()], field.value()) << field.key() << " in " << got.dump();
}

// In parti_size_too_large, a header claiming 8191 bytes in an 8192-byte partition is expected not
// to fit. In no_image_name, the name differs from kStaName by one trailing character and maps to
// image_id 0.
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
    TempPath fifo;
    // Opening a FIFO for reading blocks until a writer appears. The test therefore relies on the
    // tool rejecting it by type without opening it.
    ASSERT_EQ(mkfifo(fifo.path().c_str(), 0600), 0);
    // timeout turns a hang into exit 124 instead of stalling the suite.
    ProcessResult r = run_process({"/usr/bin/timeout", "20", KIPTOR_INSPECT_BINARY, "/nonexistent",
                                   "/tmp", fifo.path()});
    EXPECT_EQ(r.status, 1) << "124 is a run that waited until timeout ended it";
    // One line per bad argument, in argument order, with the run going on after each.
    EXPECT_EQ(r.err, "kiptor-inspect: /nonexistent: No such file or directory\n"
                     "kiptor-inspect: /tmp: is a directory\n"
                     "kiptor-inspect: " + fifo.path() + ": is a FIFO, not a file or a block device\n");
}

TEST(Inspect, UsageErrors)
{
    // No arguments, an unknown option, --force without --extract-area, and --extract-area with two
    // inputs must all exit 2.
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
    SKIP_WITHOUT_LOOP_DEVICES();
    TempPath output, area, recipe;
    output.write(a2m_output(both_images()));
    ProcessResult r = inspect({"--extract-area", area.path(), output.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // tail -c takes the last 786432 bytes of the a2m output. The extracted area must match it byte
    // for byte and be exactly SCL_SHARED_EFS_RAM_SIZE long.
    run_process({"/bin/sh", "-c", "tail -c 786432 '" + output.path() + "' > '" + recipe.path() + "'"});
    EXPECT_EQ(area.read(), recipe.read());
    EXPECT_EQ(area.read().size(), SCL_SHARED_EFS_RAM_SIZE);

    LoopDevice partition(8192);
    // m2a reads image 1 from the extracted area into the loop device.
    ProcessResult m2a = run_kiptor({"-d", "m2a", "-b", "1:" + partition.path(), "-o", area.path()});
    EXPECT_EQ(m2a.status, 0);
    EXPECT_THAT(m2a.err, HasSubstr("writing file " + partition.path() + " is successful."));
    // The device must hold kSta followed by zero fill, sealed, the same as partition_bytes builds.
    EXPECT_EQ(partition.contents(), partition_bytes(kSta, 8192));
}

TEST(InspectExtract, RefusesAndWritesNothing)
{
    // other_header flips byte 0, which lies inside the file header.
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
        // A refusal must leave no output file behind, not even a partial one.
        EXPECT_FALSE(out.exists()) << c.name;
    }
}

TEST(InspectExtract, ReplacesAFileOnlyWhenForced)
{
    TempPath input, out;
    input.write(a2m_output(both_images()));
    // Pre-filled with ten bytes of 7 so that an untouched file can be told apart from a rewritten
    // one.
    out.write(Bytes(10, 7));
    ProcessResult r = inspect({"--extract-area", out.path(), input.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("File exists (--force replaces it)"));
    EXPECT_EQ(out.read(), Bytes(10, 7));
    r = inspect({"--extract-area", out.path(), "--force", input.path()});
    EXPECT_EQ(r.status, 0);
    // Forced, the file is replaced by the bare area, with the file header stripped.
    EXPECT_EQ(out.read(), both_images());
}

}  // namespace
