// kiptor-inspect given kiptor's own options: its account of each direction
// is checked against kiptor itself, run afterwards on the same inputs (fresh
// loop devices per case): the same exit status, the images moved where it
// says, skipped with kiptor's message, or the run stopped at the check it
// names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kiptor_run.h"
#include "ks_test_util.h"
#include "loop_device.h"
#include "nv_bk_parti_lib.h"

namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// How each partition named in a case is set up before the runs: none names no -b for that id;
// device becomes a loop device holding the content; regular_file is written into the temporary
// folder; missing names a path in that folder that is never made.
enum class Kind { none, device, regular_file, missing };

struct Part {
    Kind kind;
    // For a device this is all of it, since the loop device is made exactly content.size() bytes
    // long; for a regular file it is the whole file and is later compared byte for byte.
    Bytes content;  // device or file content
};

// One row of the Plan test: the inspector's account of one direction, and kiptor's run on the same
// inputs, must both match status and outcomes.
struct PlanCase {
    const char *name;
    // Passed to both programs as -d, and also the key under "plan" in the inspector's JSON.
    const char *direction;
    // Element i is named as image i+1, as "-b i+1:path".
    Part parts[2];
    // -o is always given: with this empty the path stays absent, so an a2m failure must leave no
    // file there.
    Bytes oem;  // the OEM data file; empty: none
    // Expected both as the flow's "status" in the plan and as kiptor's exit status.
    int status;
    // Expected "outcome" of image 1 and image 2 in the flow; the rows use moved, skipped, stops,
    // not_named (no -b for it), not_reached and not_in_file.
    const char *outcomes[2];
};

// Lets gtest print a case by its name alone in failure messages, instead of dumping its byte
// vectors.
void PrintTo(const PlanCase &c, std::ostream *os)
{
    *os << c.name;
}

Part none()
{
    return {Kind::none, {}};
}

Part device(const Bytes &content)
{
    return {Kind::device, content};
}

// The seed defaults to 1, so two sealed parts built with equal arguments hold equal bytes.
Part sealed(const char *name, uint32_t parti_size, size_t size, uint32_t seed = 1)
{
    return device(partition_bytes(make_image(name, parti_size, seed), size));
}

// A sealed partition whose header claims one byte more than it holds.
Part oversized(const char *name, size_t size)
{
    // Built as an ordinary 300-byte image first; the claim is changed afterwards.
    Bytes content = partition_bytes(make_image(name, 300), size);
    // For size 1024 the header claims 1025 bytes, one more than the whole partition.
    put_le32(content, NV_HEADER_OFFSET_PARTI_SIZE, static_cast<uint32_t>(size + 1));
    // Sealed again after the header is rewritten, so the run meets the oversized claim rather than
    // a broken seal; the rows expect "stops" here, where a broken partition is "skipped".
    seal(content);
    return device(content);
}

// Taken by value, so the caller's Part is left as it was; the content must be at least 101 bytes
// long. It is also applied to bare byte vectors through device(...).content, to break an OEM data
// file's seal.
Part broken(Part part)
{
    // Flipping one bit is enough to change the bytes that the seal covers.
    part.content[100] ^= 0x10;
    return part;
}

Bytes blank(size_t size)
{
    // Filled with 0xAA rather than zero, so a restored image can be told apart from untouched
    // space; the m2a rows restore into these.
    return Bytes(size, 0xAA);
}

Bytes with_trailing(Bytes bytes, size_t count)
{
    // Appends count bytes of 0x5A after the given bytes, for files that run past the area or past
    // an a2m output.
    bytes.insert(bytes.end(), count, 0x5A);
    return bytes;
}

// An a2m output whose 40-byte header is not a2m's, its area intact.
Bytes other_header(Bytes file)
{
    // Byte 12 lies inside the 40-byte header, so only the header changes and the area after it
    // keeps its bytes.
    file[12] ^= 0x01;
    return file;
}

// The two images the file-based rows share: kSta of parti_size 3000 with seed 5, and kDyc of 5000
// with seed 6.
const Bytes kSta = make_image(kStaName, 3000, 5);
const Bytes kDyc = make_image(kDycName, 5000, 6);
// kDyc is placed at offset 3000, right where kSta's 3000 bytes end, so the two images are packed
// with no gap.
const Bytes kBoth = oem_area({{0, kSta}, {3000, kDyc}});
// Image 1 ending right before a 4096-byte partition's CRC, and one byte into it.
const Bytes kStaUpToTheCrc = make_image(kStaName, 4094, 5);
// In a 4096-byte partition the last two bytes are the CRC: 4094 bytes end right before it, 4095
// run one byte into it.
const Bytes kStaIntoTheCrc = make_image(kStaName, 4095, 5);

// A partition size that holds parti_size bytes and the CRC, in whole sectors.
size_t sectors_for(uint32_t parti_size)
{
    // Adds two bytes for the CRC, then rounds up to 512. For example 500000 becomes (500002 + 511)
    // / 512 * 512 = 500224, and 4094 becomes exactly 4096.
    return (parti_size + 2 + 511) / 512 * 512;
}

// Each Plan case needs loop devices, so SetUp skips the case where they cannot be made.
class Plan : public ::testing::TestWithParam<PlanCase> {
protected:
    void SetUp() override { SKIP_WITHOUT_LOOP_DEVICES(); }
};

// The check named in "fatal check \"...\"".
std::string check_in(const std::string &reason)
{
    // Returns the text between the opening quote and the following `":`. For `stops at fatal check
    // "A == B": 10 bytes` it returns "A == B"; without the phrase it returns "".
    size_t at = reason.find("fatal check \"");
    if (at == std::string::npos)
        return "";
    // Thirteen is the length of `fatal check "`, opening quote included.
    at += 13;
    // If no `":` follows, find gives npos, and substr then keeps everything to the end.
    return reason.substr(at, reason.find("\":", at) - at);
}

TEST_P(Plan, IsWhatKiptorDoes)
{
    const PlanCase &c = GetParam();
    // mkdtemp replaces the trailing XXXXXX in place, so dir then holds the folder's real path.
    char dir[] = "/tmp/kiptor-plan.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The loop devices live until the end of the test, so kiptor's run and the checks after it see
    // the same devices the inspector saw.
    std::unique_ptr<LoopDevice> devices[2];
    std::vector<std::string> args = {"-d", c.direction};
    std::string paths[2];
    // Builds "-b id:path" for each named part; parts of kind missing still get a -b, naming a path
    // that does not exist.
    for (int i = 0; i < 2; ++i) {
        const Part &part = c.parts[i];
        if (part.kind == Kind::none)
            continue;
        paths[i] = std::string(dir) + "/part" + std::to_string(i + 1);
        if (part.kind == Kind::device) {
            devices[i] = std::make_unique<LoopDevice>(part.content.size(), part.content);
            // A device's path is the loop device itself, replacing the folder path set just above.
            paths[i] = devices[i]->path();
        } else if (part.kind == Kind::regular_file) {
            write_file(paths[i], part.content);
        }
        args.push_back("-b");
        args.push_back(std::to_string(i + 1) + ":" + paths[i]);
    }
    // Given with -o whether or not the row has a file, so both programs decide for themselves what
    // an absent file means.
    std::string oem = std::string(dir) + "/oemdata.mbn";
    if (!c.oem.empty())
        write_file(oem, c.oem);
    args.push_back("-o");
    args.push_back(oem);

    // The inspector runs first, on exactly kiptor's arguments plus --json, so its account is
    // formed before kiptor touches anything.
    std::vector<std::string> inspect_args = {KIPTOR_INSPECT_BINARY, "--json"};
    inspect_args.insert(inspect_args.end(), args.begin(), args.end());
    ProcessResult said = run_process(inspect_args);
    // nlohmann's parse throws on output that is not JSON, which ends the case with the output
    // unread.
    json flow = json::parse(said.out)["plan"][c.direction];
    ASSERT_TRUE(flow.is_object()) << said.out << said.err;
    // A flow that fails must not claim that it writes the file or the partitions.
    if (c.status != 0) {
        EXPECT_THAT(flow["result"].get<std::string>(), ::testing::Not(HasSubstr("writes the")));
    }
    EXPECT_EQ(flow["status"], c.status) << flow.dump();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(flow["images"][i]["outcome"], c.outcomes[i]) << "image " << i + 1 << ": " << flow.dump();

    // kiptor's exit status must equal the status the inspector predicted for this direction.
    ProcessResult done = run_kiptor(args);
    EXPECT_EQ(done.status, c.status) << done.out << done.err;
    // a failed a2m leaves the previous file as it was, or none
    if (c.status != 0 && std::string(c.direction) == "a2m") {
        struct stat st;
        if (c.oem.empty()) {
            EXPECT_NE(stat(oem.c_str(), &st), 0);
        } else {
            EXPECT_EQ(read_file(oem), c.oem);
        }
    }
    // what is no block device is never emptied
    for (int i = 0; i < 2; ++i) {
        // kiptor must never empty or rewrite a partition path that is a regular file, whatever the
        // outcome.
        if (c.parts[i].kind == Kind::regular_file) {
            EXPECT_EQ(read_file(paths[i]), c.parts[i].content) << "image " << i + 1;
        }
    }
    for (int i = 0; i < 2; ++i) {
        const json &image = flow["images"][i];
        const std::string outcome = image["outcome"], reason = image["reason"];
        // For a moved a2m image, the output must be the full OEM data file size, with the image at
        // header size plus the reported offset, equal to the first parti_size bytes of its
        // partition.
        if (outcome == "moved" && std::string(c.direction) == "a2m") {
            // A later stop ends the run before anything is written, so there is no output to
            // compare.
            if (c.status != 0)
                continue;  // the run stopped later: nothing written
            Bytes area = read_file(oem);
            ASSERT_EQ(area.size(), OEM_DATA_FILE_SIZE);
            uint32_t at = OEM_DATA_FILE_HEADER_SIZE + image["offset"].get<uint32_t>();
            EXPECT_TRUE(std::equal(area.begin() + at, area.begin() + at + image["parti_size"].get<uint32_t>(),
                                   c.parts[i].content.begin()));
        } else if (outcome == "moved") {
            // For m2a, c.oem is the bare area, so the offset indexes it directly, with no header
            // to skip.
            const Bytes &file = c.oem;
            uint32_t at = image["offset"];
            Bytes restored(file.begin() + at, file.begin() + at + image["parti_size"].get<uint32_t>());
            // The whole device must equal the image laid out at the device's size, and kiptor must
            // log its successful write of that path.
            EXPECT_EQ(devices[i]->contents(), partition_bytes(restored, devices[i]->size()));
            EXPECT_THAT(done.err, HasSubstr("writing file " + paths[i] + " is successful."));
        } else if (outcome == "stops") {
            // kiptor's stdout must carry the check that the inspector names in its reason, written
            // as "fatal CHECK" on its own line.
            EXPECT_THAT(done.out, HasSubstr("fatal " + check_in(reason) + "\n")) << reason;
        } else if (outcome == "skipped") {
            // kiptor's own log records for the image, as kiptor logs them
            EXPECT_FALSE(reason.empty());
            // The reason joins kiptor's log records with "; ". For example "A; B" is split into
            // "A" and "B", and each must appear in stderr as "E/kiptor: A" and "E/kiptor: B", each
            // ending its own line.
            for (size_t at = 0; at < reason.size();) {
                size_t end = reason.find("; ", at);
                std::string record = reason.substr(at, end == std::string::npos ? end : end - at);
                EXPECT_THAT(done.err, HasSubstr("E/kiptor: " + record + "\n")) << reason;
                at = end == std::string::npos ? reason.size() : end + 2;
            }
        }
    }
    run_process({"/bin/rm", "-rf", dir});
}

// Image 1's parti_size in the packing-limit rows; image 2 gets OEM_DATA_PACKING_LIMIT - kHalf, so
// the two together meet the limit exactly, fall one byte under it, or go one byte over it.
const uint32_t kHalf = 400000;

// Each row is named for gtest by its name field, so names must be unique and made only of letters,
// digits and underscores. Rows with a file expect status 1 where the file holds the image of a
// skipped partition, and status 0 where it does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Plan,
    ::testing::Values(
        PlanCase{"a2m_both_packed", "a2m", {sealed(kStaName, 300, 1024), sealed(kDycName, 500, 1024)},
                 {}, 0, {"moved", "moved"}},
        PlanCase{"a2m_broken_crc_skipped", "a2m",
                 {broken(sealed(kStaName, 300, 1024)), sealed(kDycName, 500, 1024)}, {}, 0,
                 {"skipped", "moved"}},
        PlanCase{"a2m_name_mismatch_skipped", "a2m", {sealed(kDycName, 300, 1024), none()}, {}, 0,
                 {"skipped", "not_named"}},
        PlanCase{"a2m_images_that_fit_alone_not_together", "a2m",
                 {sealed(kStaName, 500000, sectors_for(500000)),
                  sealed(kDycName, 300000, sectors_for(300000))},
                 {}, 1, {"moved", "stops"}},
        PlanCase{"a2m_images_end_at_the_crc", "a2m",
                 {sealed(kStaName, kHalf, sectors_for(kHalf)),
                  sealed(kDycName, OEM_DATA_PACKING_LIMIT - kHalf, sectors_for(OEM_DATA_PACKING_LIMIT - kHalf))},
                 {}, 0, {"moved", "moved"}},
        PlanCase{"a2m_images_end_one_byte_before_the_crc", "a2m",
                 {sealed(kStaName, kHalf, sectors_for(kHalf)),
                  sealed(kDycName, OEM_DATA_PACKING_LIMIT - kHalf - 1,
                         sectors_for(OEM_DATA_PACKING_LIMIT - kHalf - 1))},
                 {}, 0, {"moved", "moved"}},
        PlanCase{"a2m_images_one_byte_past_the_crc", "a2m",
                 {sealed(kStaName, kHalf, sectors_for(kHalf)),
                  sealed(kDycName, OEM_DATA_PACKING_LIMIT - kHalf + 1,
                         sectors_for(OEM_DATA_PACKING_LIMIT - kHalf + 1))},
                 {}, 1, {"moved", "stops"}},
        PlanCase{"a2m_regular_file_stops", "a2m",
                 {{Kind::regular_file, partition_bytes(kSta, 4096)}, sealed(kDycName, 500, 1024)}, {},
                 1, {"stops", "not_reached"}},
        // the image claims more than its partition holds: the run ends there
        PlanCase{"a2m_oversized_image_alone_stops", "a2m", {oversized(kStaName, 1024), none()}, {}, 1,
                 {"stops", "not_named"}},
        PlanCase{"a2m_oversized_image_2_alone_stops", "a2m", {none(), oversized(kDycName, 1024)}, {}, 1,
                 {"not_named", "stops"}},
        PlanCase{"a2m_missing_partition_skipped", "a2m", {{Kind::missing, {}}, sealed(kDycName, 500, 1024)},
                 {}, 0, {"skipped", "moved"}},
        // a skipped partition whose image the OEM data file holds keeps the file
        PlanCase{"a2m_broken_partition_keeps_the_file_that_holds_its_image", "a2m",
                 {broken(sealed(kStaName, 300, 1024)), sealed(kDycName, 500, 1024)}, a2m_output(kBoth),
                 1, {"skipped", "moved"}},
        PlanCase{"a2m_missing_partition_keeps_the_file_that_holds_its_image", "a2m",
                 {{Kind::missing, {}}, sealed(kDycName, 500, 1024)}, a2m_output(kBoth), 1,
                 {"skipped", "moved"}},
        PlanCase{"a2m_mismatched_name_keeps_the_file_that_holds_image_1", "a2m",
                 {sealed(kDycName, 300, 1024), none()}, a2m_output(kBoth), 1, {"skipped", "not_named"}},
        PlanCase{"a2m_broken_partition_2_keeps_the_file_that_holds_image_2", "a2m",
                 {sealed(kStaName, 300, 1024), broken(sealed(kDycName, 500, 1024))},
                 a2m_output(oem_area({{0, kDyc}})), 1, {"moved", "skipped"}},
        PlanCase{"a2m_broken_partition_file_without_its_image", "a2m",
                 {broken(sealed(kStaName, 300, 1024)), sealed(kDycName, 500, 1024)},
                 a2m_output(oem_area({{0, kDyc}})), 0, {"skipped", "moved"}},
        PlanCase{"a2m_broken_partition_file_with_a_broken_seal", "a2m",
                 {broken(sealed(kStaName, 300, 1024)), sealed(kDycName, 500, 1024)},
                 broken(device(a2m_output(kBoth))).content, 0, {"skipped", "moved"}},
        PlanCase{"a2m_broken_partition_keeps_the_area_alone_that_holds_its_image", "a2m",
                 {broken(sealed(kStaName, 300, 1024)), sealed(kDycName, 500, 1024)}, kBoth, 1,
                 {"skipped", "moved"}},
        PlanCase{"a2m_broken_partition_keeps_the_area_and_trailing_bytes", "a2m",
                 {broken(sealed(kStaName, 300, 1024)), sealed(kDycName, 500, 1024)},
                 with_trailing(kBoth, 100), 1, {"skipped", "moved"}},
        PlanCase{"a2m_broken_partition_keeps_the_area_behind_another_header", "a2m",
                 {broken(sealed(kStaName, 300, 1024)), sealed(kDycName, 500, 1024)},
                 other_header(a2m_output(kBoth)), 1, {"skipped", "moved"}},
        // an image shorter than its header is skipped, and the keep rule holds
        PlanCase{"a2m_parti_size_0_skipped", "a2m", {sealed(kStaName, 0, 1024), sealed(kDycName, 500, 1024)},
                 {}, 0, {"skipped", "moved"}},
        PlanCase{"a2m_parti_size_30_skipped", "a2m", {sealed(kStaName, 30, 1024), sealed(kDycName, 500, 1024)},
                 {}, 0, {"skipped", "moved"}},
        PlanCase{"a2m_parti_size_59_skipped", "a2m", {sealed(kStaName, 59, 1024), sealed(kDycName, 500, 1024)},
                 {}, 0, {"skipped", "moved"}},
        PlanCase{"a2m_parti_size_60_packed", "a2m", {sealed(kStaName, 60, 1024), sealed(kDycName, 500, 1024)},
                 {}, 0, {"moved", "moved"}},
        PlanCase{"a2m_image_2_of_parti_size_30_skipped", "a2m",
                 {sealed(kStaName, 300, 1024), sealed(kDycName, 30, 1024)}, {}, 0, {"moved", "skipped"}},
        PlanCase{"a2m_parti_size_0_keeps_the_file_that_holds_its_image", "a2m",
                 {sealed(kStaName, 0, 1024), sealed(kDycName, 500, 1024)}, a2m_output(kBoth), 1,
                 {"skipped", "moved"}},
        PlanCase{"a2m_parti_size_30_keeps_the_area_that_holds_its_image", "a2m",
                 {sealed(kStaName, 30, 1024), sealed(kDycName, 500, 1024)}, kBoth, 1, {"skipped", "moved"}},
        PlanCase{"a2m_broken_partition_file_image_shorter_than_a_header", "a2m",
                 {broken(sealed(kStaName, 300, 1024)), none()},
                 a2m_output(oem_area({{0, header_only(kStaName, 59)}})), 0, {"skipped", "not_named"}},
        PlanCase{"a2m_broken_partition_file_image_of_a_header", "a2m",
                 {broken(sealed(kStaName, 300, 1024)), none()},
                 a2m_output(oem_area({{0, header_only(kStaName, 60)}})), 1, {"skipped", "not_named"}},
        // an image must end before its partition's CRC
        PlanCase{"a2m_image_one_byte_before_the_crc_packed", "a2m",
                 {sealed(kStaName, 1021, 1024), sealed(kDycName, 500, 1024)}, {}, 0, {"moved", "moved"}},
        PlanCase{"a2m_image_up_to_the_crc_packed", "a2m",
                 {sealed(kStaName, 1022, 1024), sealed(kDycName, 500, 1024)}, {}, 0, {"moved", "moved"}},
        PlanCase{"a2m_image_into_the_crc_skipped", "a2m",
                 {sealed(kStaName, 1023, 1024), sealed(kDycName, 500, 1024)}, {}, 0, {"skipped", "moved"}},
        PlanCase{"a2m_image_2_filling_its_partition_skipped", "a2m",
                 {sealed(kStaName, 300, 1024), sealed(kDycName, 1024, 1024)}, {}, 0, {"moved", "skipped"}},
        PlanCase{"a2m_image_into_the_crc_keeps_the_file_that_holds_its_image", "a2m",
                 {sealed(kStaName, 1023, 1024), sealed(kDycName, 500, 1024)}, a2m_output(kBoth), 1,
                 {"skipped", "moved"}},
        PlanCase{"m2a_both_restored", "m2a", {device(blank(4096)), device(blank(8192))}, kBoth, 0,
                 {"moved", "moved"}},
        // partitions of 4096 bytes hold an image of 4094 at most
        PlanCase{"m2a_partition_exact_fit_and_one_byte_short", "m2a",
                 {device(blank(4096)), device(blank(4096))},
                 oem_area({{0, make_image(kStaName, 4094)}, {4094, make_image(kDycName, 4095)}}), 0,
                 {"moved", "skipped"}},
        PlanCase{"m2a_partition_one_byte_to_spare", "m2a", {device(blank(4096)), device(blank(4096))},
                 oem_area({{0, make_image(kStaName, 4093)}, {4093, make_image(kDycName, 4094)}}), 0,
                 {"moved", "moved"}},
        PlanCase{"m2a_parti_size_0_stops", "m2a", {device(blank(1024)), device(blank(1024))},
                 oem_area({{0, header_only(kStaName, 0)}}), 1, {"stops", "not_reached"}},
        // an image shorter than its header is never written over a partition
        PlanCase{"m2a_parti_size_1_skipped", "m2a", {device(blank(1024)), device(blank(1024))},
                 oem_area({{0, make_image(kDycName, 400)}, {400, header_only(kStaName, 1)}}), 0,
                 {"skipped", "moved"}},
        PlanCase{"m2a_parti_size_59_skipped", "m2a", {device(blank(1024)), device(blank(1024))},
                 oem_area({{0, make_image(kDycName, 400)}, {400, header_only(kStaName, 59)}}), 0,
                 {"skipped", "moved"}},
        PlanCase{"m2a_parti_size_60_restored", "m2a", {device(blank(1024)), device(blank(1024))},
                 oem_area({{0, make_image(kDycName, 400)}, {400, header_only(kStaName, 60)}}), 0,
                 {"moved", "moved"}},
        PlanCase{"m2a_of_an_a2m_output_stops", "m2a", {device(blank(4096)), none()}, a2m_output(kBoth), 1,
                 {"not_reached", "not_named"}},
        PlanCase{"m2a_missing_partition_stops", "m2a", {{Kind::missing, {}}, device(blank(8192))}, kBoth,
                 1, {"stops", "not_reached"}},
        PlanCase{"m2a_missing_partition_alone_stops", "m2a", {{Kind::missing, {}}, none()}, kBoth,
                 1, {"stops", "not_named"}},
        PlanCase{"m2a_missing_partition_2_alone_stops", "m2a", {none(), {Kind::missing, {}}}, kBoth,
                 1, {"not_named", "stops"}},
        PlanCase{"m2a_regular_file_left_then_stops", "m2a",
                 {{Kind::regular_file, Bytes(4096, 1)}, none()}, kBoth, 1, {"stops", "not_named"}},
        PlanCase{"m2a_broken_seal_stops", "m2a", {device(blank(4096)), device(blank(8192))},
                 broken(device(kBoth)).content, 1, {"not_reached", "not_reached"}},
        PlanCase{"m2a_overrun_skipped", "m2a", {none(), device(blank(1024))},
                 oem_area({{0, header_only(kDycName, 0xBFFFF)}}), 0, {"not_named", "skipped"}},
        PlanCase{"m2a_image_not_in_the_file", "m2a", {device(blank(1024)), device(blank(8192))},
                 oem_area({{0, kDyc}}), 0, {"not_in_file", "moved"}}),
    [](const ::testing::TestParamInfo<PlanCase> &i) { return i.param.name; });

// Whether each named partition holds the file's image, and from where not.
TEST(PlanInStep, NamesTheFirstDifferingByte)
{
    // Loop devices are needed here, but this is no Plan case, so the skip is called directly.
    SKIP_WITHOUT_LOOP_DEVICES();
    Bytes changed = kDyc;
    // Flips bit 0 of byte 4321 of kDyc's 5000 bytes, so partition 2 differs from the file's image
    // only there.
    changed[4321] ^= 1;
    LoopDevice same(4096, partition_bytes(kSta, 4096)), differs(8192, partition_bytes(changed, 8192));
    TempPath oem;
    // The file holds both images, unchanged: partition 1 matches its image, and partition 2 does
    // not.
    oem.write(kBoth);
    // No -d is given, so the JSON holds both directions' flows as well as in_step.
    ProcessResult r = run_process({KIPTOR_INSPECT_BINARY, "--json", "-b", "1:" + same.path(), "-b",
                                   "2:" + differs.path(), "-o", oem.path()});
    // Both flows are complete, yet the inspector exits with 1, because partition 2 is not in step
    // with the file.
    EXPECT_EQ(r.status, 1);
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["intact"], false);
    const json &steps = doc["plan"]["in_step"];
    EXPECT_EQ(steps[0]["same"], true);
    EXPECT_EQ(steps[1]["same"], false);
    // The difference is counted from the start of the image, so it is the very byte flipped above.
    EXPECT_EQ(steps[1]["first_difference"], 4321);
    EXPECT_EQ(doc["plan"]["a2m"]["complete"], true);
    EXPECT_EQ(doc["plan"]["m2a"]["complete"], true);

    // The same inputs in text mode must give one line per image, with the path and either
    // agreement or the first byte that differs.
    ProcessResult text = run_process({KIPTOR_INSPECT_BINARY, "-b", "1:" + same.path(), "-b",
                                      "2:" + differs.path(), "-o", oem.path()});
    EXPECT_THAT(text.out, HasSubstr("image 1: " + same.path() + " holds the image the OEM data file holds\n"));
    EXPECT_THAT(text.out, HasSubstr("image 2: " + differs.path() +
                                    " DIFFERS from the OEM data file's image from byte 4321 on\n"));
}

// A named partition is in step only when it holds the file's very image:
// one that lacks it is not, even where kiptor's flows would end with 0.
struct StepCase {
    const char *name;
    // With nullptr no -d is passed, and the inspector then gives both directions.
    const char *direction;  // nullptr: both
    Bytes partition;  // partition 1
    Bytes oem;        // empty: none
    int status;
    // Appended to "image 1: " and the partition's path, the whole line must appear in stdout.
    const char *line;  // what follows "image 1: PATH"
};

void PrintTo(const StepCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each StepCase needs a loop device, so SetUp skips the case where it cannot be made.
class PlanStep : public ::testing::TestWithParam<StepCase> {
protected:
    void SetUp() override { SKIP_WITHOUT_LOOP_DEVICES(); }
};

TEST_P(PlanStep, HoldsOnlyForThePartitionThatHoldsTheFilesImage)
{
    const StepCase &c = GetParam();
    // The loop device is exactly as long as the partition's bytes.
    LoopDevice part(c.partition.size(), c.partition);
    Folder dir;
    std::string oem = dir / "oemdata.mbn";
    // The -o path is always passed; with no bytes given it names a file that does not exist.
    if (!c.oem.empty())
        write_file(oem, c.oem);
    std::vector<std::string> args = {KIPTOR_INSPECT_BINARY, "-b", "1:" + part.path(), "-o", oem};
    if (c.direction != nullptr)
        args.insert(args.end(), {"-d", c.direction});
    ProcessResult r = run_process(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The inspector's final line follows its exit status: the in-step line for 0, and the NOT line
    // otherwise.
    EXPECT_THAT(r.out, HasSubstr("image 1: " + part.path() + c.line + "\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith(c.status == 0 ? "\nin step, and kiptor moves every named image\n"
                                                         : "\nNOT in step, or kiptor would not move every named image\n"));
}

// Only partition 1 is named. Rows with status 1 whose flows would end with 0 show that being in
// step needs the very image, valid to kiptor's own read, in both the partition and the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanStep,
    ::testing::Values(
        StepCase{"holds_the_files_image", "m2a", partition_bytes(kSta, 4096), kBoth, 0,
                 " holds the image the OEM data file holds"},
        // m2a would restore the image into each of these: status 0 for the flow
        StepCase{"blank", "m2a", Bytes(4096, 0), kBoth, 1,
                 " not compared: the partition holds no header of image 1"},
        StepCase{"holds_the_other_image", "m2a", partition_bytes(kDyc, 8192), kBoth, 1,
                 " not compared: the partition holds no header of image 1"},
        StepCase{"file_without_the_image", "m2a", partition_bytes(kSta, 4096), oem_area({{0, kDyc}}), 1,
                 " not compared: the OEM data file holds no image 1 that m2a restores"},
        // a2m would create the file, status 0
        StepCase{"no_file", "a2m", partition_bytes(kSta, 4096), {}, 1,
                 " not compared: the OEM data file cannot be read as an OEM data file"},
        // the file holds the same cut image, which m2a would write back and
        // a2m skips: no valid image to be in step with
        StepCase{"image_shorter_than_its_header", nullptr, partition_bytes(header_only(kStaName, 30), 4096),
                 oem_area({{0, header_only(kStaName, 30)}}), 1,
                 " not compared: the partition's parti_size 30 is not that of a valid image"},
        StepCase{"image_shorter_than_its_header_restored", "m2a",
                 partition_bytes(header_only(kStaName, 30), 4096), oem_area({{0, header_only(kStaName, 30)}}), 1,
                 " not compared: the partition's parti_size 30 is not that of a valid image"},
        StepCase{"image_one_byte_shorter_than_its_header", "m2a", partition_bytes(header_only(kStaName, 59), 4096),
                 oem_area({{0, header_only(kStaName, 59)}}), 1,
                 " not compared: the partition's parti_size 59 is not that of a valid image"},
        // kiptor's own read refuses these partitions: they hold no image,
        // whatever their image bytes are
        StepCase{"partition_crc_broken", "m2a", broken(device(partition_bytes(kSta, 4096))).content, kBoth, 1,
                 " not compared: the partition's CRC is broken"},
        StepCase{"image_up_to_the_crc", "m2a", partition_bytes(kStaUpToTheCrc, 4096),
                 oem_area({{0, kStaUpToTheCrc}}), 0, " holds the image the OEM data file holds"},
        StepCase{"image_into_the_crc", "m2a", partition_bytes(kStaIntoTheCrc, 4096),
                 oem_area({{0, kStaIntoTheCrc}}), 1,
                 " not compared: the partition's parti_size 4095 is not that of a valid image"},
        // m2a refuses a file whose seal is broken: it restores no image from it
        StepCase{"seal_broken", "m2a", partition_bytes(kSta, 4096), broken(device(kBoth)).content, 1,
                 " not compared: the OEM data file holds no image 1 that m2a restores"},
        StepCase{"a2m_output_seal_broken", "a2m", partition_bytes(kSta, 4096),
                 broken(device(a2m_output(kBoth))).content, 1,
                 " not compared: the OEM data file holds no image 1 that m2a restores"},
        StepCase{"a2m_output_sealed", "a2m", partition_bytes(kSta, 4096), a2m_output(kBoth), 0,
                 " holds the image the OEM data file holds"},
        // what an a2m killed between its write and its cut leaves: the keep
        // rule finds the image in it, and so does the compare
        StepCase{"a2m_output_and_a_trailing_byte", "a2m", partition_bytes(kSta, 4096),
                 with_trailing(a2m_output(kBoth), 1), 0, " holds the image the OEM data file holds"},
        StepCase{"area_and_trailing_bytes", "a2m", partition_bytes(kSta, 4096), with_trailing(kBoth, 100), 0,
                 " holds the image the OEM data file holds"},
        StepCase{"area_one_byte_short", "a2m", partition_bytes(kSta, 4096),
                 Bytes(kBoth.begin(), kBoth.end() - 1), 1,
                 " not compared: the OEM data file holds no image 1 that m2a restores"},
        StepCase{"image_a_header_long_restored", "m2a", partition_bytes(header_only(kStaName, 60), 4096),
                 oem_area({{0, header_only(kStaName, 60)}}), 0, " holds the image the OEM data file holds"}),
    [](const ::testing::TestParamInfo<StepCase> &i) { return i.param.name; });

// Where the partition's image is the first bytes of the file's, they differ
// at the parti_size field.
TEST(PlanInStep, APrefixOfAnotherSizeDiffers)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    // The partition holds a 60-byte image, while the file holds a 100-byte image of the same name
    // at offset 0.
    LoopDevice part(1024, partition_bytes(make_image(kStaName, 60), 1024));
    TempPath oem;
    oem.write(oem_area({{0, make_image(kStaName, 100)}}));
    ProcessResult r = run_process(
        {KIPTOR_INSPECT_BINARY, "--json", "-d", "m2a", "-b", "1:" + part.path(), "-o", oem.path()});
    json step = json::parse(r.out)["plan"]["in_step"][0];
    // Both sides hold a valid image 1, so they are compared, and the first differing byte is the
    // parti_size field, 60 against 100.
    EXPECT_EQ(step["compared"], true);
    EXPECT_EQ(step["same"], false);
    EXPECT_EQ(step["first_difference"], NV_HEADER_OFFSET_PARTI_SIZE);
    // An image that differs leaves the partition out of step, so the inspector exits with 1.
    EXPECT_EQ(r.status, 1);
}

// An OEM data path that is no regular file: the inspector's account and
// kiptor agree, and neither writes it.
TEST(PlanOemPath, ThatIsNoRegularFileIsWhatKiptorDoes)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    LoopDevice p1(4096, partition_bytes(kSta, 4096));
    // The block node given to -o is a loop device that already holds an intact area, so any write
    // to it would show.
    LoopDevice target(SCL_SHARED_EFS_RAM_SIZE, kBoth);  // holds an intact area
    char dir[] = "/tmp/kiptor-plan-oem.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/fifo", chr = std::string(dir) + "/full",
                block = target.node_at(std::string(dir) + "/block");
    // mknod with S_IFCHR needs the privilege to make device nodes; the ASSERT ends the test if it
    // is missing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mknod(chr.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
    for (const std::string &path : {fifo, chr, block}) {
        for (const char *direction : {"a2m", "m2a"}) {
            std::vector<std::string> args = {"-d", direction, "-b", "1:" + p1.path(), "-o", path};
            // Opening a fifo blocks until its other end is opened, so each run of either program
            // is bounded by timeout.
            std::vector<std::string> inspect_args = {"/usr/bin/timeout", "20", KIPTOR_INSPECT_BINARY,
                                                     "--json"};
            inspect_args.insert(inspect_args.end(), args.begin(), args.end());
            ProcessResult said = run_process(inspect_args);
            json flow = json::parse(said.out)["plan"][direction];
            // kiptor gets the same arguments under the same timeout; it must exit with 1 for every
            // path and direction.
            args.insert(args.begin(), {"/usr/bin/timeout", "20", KIPTOR_BINARY});
            ProcessResult done = run_process(args);
            EXPECT_EQ(done.status, 1) << path << " " << direction << done.err;
            EXPECT_EQ(flow["status"], done.status) << path << " " << direction << flow.dump();
            std::string result = flow["result"];
            EXPECT_THAT(result, ::testing::Not(HasSubstr("writes"))) << path << " " << direction;
            // When the plan names a fatal check, kiptor must print it; when it does not, kiptor
            // must print no fatal line at all.
            if (!check_in(result).empty())
                EXPECT_THAT(done.out, HasSubstr("fatal " + check_in(result) + "\n")) << result;
            else
                EXPECT_EQ(done.out.find("fatal"), std::string::npos) << result;
            for (const json &image : flow["images"]) {
                // For m2a no image may be reported as moved when -o names no regular file.
                if (std::string(direction) == "m2a") {  // a2m packs, then cannot write
                    EXPECT_NE(image["outcome"], "moved") << path;
                }
            }
        }
    }
    // After six runs, neither the block device behind -o nor the named partition may have changed.
    EXPECT_EQ(target.contents(), kBoth);
    EXPECT_EQ(p1.contents(), partition_bytes(kSta, 4096));
    run_process({"/bin/rm", "-rf", dir});
}

// Out of descriptors for the dry run itself: the plan says so, and the
// named images are not reached, never "not named". The limit goes up from
// the fewest descriptors a run can start with (how many the program's
// loader holds is not the test's to know): below some limit the dry run's
// own pipe cannot be made, from it on the run is worked out. Natively the
// limit of four (0 to 2, then the input, read and closed) is such a limit.
TEST(PlanOutOfDescriptors, CouldNotBeWorkedOutAndReachesNoNamedImage)
{
    Folder dir;
    // A regular file at id 1 makes kiptor stop at it, so a plan that is worked out reads "stops at
    // image 1".
    write_file(dir / "p1", partition_bytes(kSta, 4096));  // a regular file: kiptor stops at it
    bool not_worked_out = false, worked_out = false;
    // Raises the limit one step at a time, from three up to sixteen, and stops at the first limit
    // that lets the dry run work.
    for (int limit = 3; limit <= 16 && !worked_out; ++limit) {
        // The "sh" word becomes $0, so "$@" holds the inspector and its arguments, and exec runs
        // them under the lowered limit.
        ProcessResult r = run_process({"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$@\"",
                                       "sh", KIPTOR_INSPECT_BINARY, "--json", "-d", "a2m", "-b",
                                       "1:" + dir / "p1", "-o", dir / "oem.mbn"});
        // With false, parse returns a discarded value instead of throwing when the output is not
        // JSON.
        json doc = json::parse(r.out, nullptr, false);
        if (doc.is_discarded())
            continue;  // too few to start, or to read the inputs
        const json &flow = doc["plan"]["a2m"];
        // Any other result must be the EMFILE refusal, with image 1 not reached but still named.
        worked_out = flow["result"] == "stops at image 1, status 1";
        if (!worked_out) {
            EXPECT_EQ(flow["result"], "could not be worked out: Too many open files") << limit;
            not_worked_out = true;
        }
        EXPECT_EQ(flow["images"][0]["outcome"], worked_out ? "stops" : "not_reached") << limit;
        EXPECT_EQ(flow["images"][1]["outcome"], "not_named") << limit;
        // Either way the inspector exits with 1: kiptor would stop, or the plan could not be
        // worked out.
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_TRUE(worked_out) << "no limit let the dry run work";
    // Without any limit that failed the dry run, the refused path was never seen, so the test is
    // skipped rather than passed.
    if (!not_worked_out)  // an emulator's loader holds descriptors of its own
        GTEST_SKIP() << "no descriptor limit here lets the inspector start and read its inputs "
                        "without room for its dry run's pipe";
}

// A file another user planted in a sticky, world-writable folder: the plan
// refuses to write it as kiptor does, and says kiptor's own lines.
TEST(PlanPlantedFile, IsRefusedAsKiptorRefusesIt)
{
    Folder dir;
    // The folder gets mode 01777, and the 100 bytes of 9 in the file must survive both runs.
    const std::string oem = plant_file(dir / "shared", 01777, 0, "oem.mbn", Bytes(100, 9), 65534);
    ProcessResult plan = run_process({KIPTOR_INSPECT_BINARY, "--json", "-d", "a2m", "-o", oem});
    ProcessResult done = run_kiptor({"-d", "a2m", "-o", oem});
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(json::parse(plan.out)["plan"]["a2m"]["result"], "Can't open oem data file " + oem + "!, status 1");
    // Compares kiptor's stderr from its last "E/kiptor: Can't open" on, so earlier records do not
    // matter.
    EXPECT_EQ(done.err.substr(done.err.rfind("E/kiptor: Can't open")),
              "E/kiptor: Can't open oem data file " + oem + "!\n");
    EXPECT_EQ(read_file(oem), Bytes(100, 9));
}

// Where a named image's own check ends the run, the flow's result names
// that image, in the text as in JSON; a check outside the images names the
// check. Neither needs a device: regular files and missing paths.
TEST(PlanStops, NamesTheImageWhoseCheckStopsTheRun)
{
    Folder dir;
    // A regular file stops either direction at whichever id names it.
    write_file(dir / "file", partition_bytes(kSta, 4096));  // a regular file: fatal check at either id
    write_file(dir / "area.mbn", kBoth);
    write_file(dir / "a2m.mbn", a2m_output(kBoth));
    const struct {
        std::vector<std::string> args;
        const char *direction;
        std::string result;
    } cases[] = {
        {{"-d", "a2m", "-b", "1:" + dir / "file", "-o", dir / "new.mbn"}, "a2m", "stops at image 1, status 1"},
        {{"-d", "a2m", "-b", "1:" + dir / "missing", "-b", "2:" + dir / "file", "-o", dir / "new.mbn"}, "a2m",
         "stops at image 2, status 1"},
        {{"-d", "m2a", "-b", "1:" + dir / "missing", "-o", dir / "area.mbn"}, "m2a", "stops at image 1, status 1"},
        {{"-d", "m2a", "-b", "2:" + dir / "file", "-o", dir / "area.mbn"}, "m2a", "stops at image 2, status 1"},
        {{"-d", "m2a", "-b", "1:" + dir / "missing", "-o", dir / "a2m.mbn"}, "m2a",
         "stops at fatal check \"SCL_SHARED_EFS_RAM_SIZE == sbuf.st_size\": 786472 bytes, an a2m output: m2a "
         "reads its area alone (--extract-area), status 1"},
    };
    // Each case runs the inspector twice, as text and then with --json inserted after the program
    // name, and must give the same result both times.
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), KIPTOR_INSPECT_BINARY);
        ProcessResult text = run_process(args);
        args.insert(args.begin() + 1, "--json");
        ProcessResult said = run_process(args);
        EXPECT_EQ(text.status, 1);
        // The text form puts each flow on a line of its own: "kiptor -d DIRECTION: RESULT".
        EXPECT_THAT(text.out, HasSubstr(std::string("kiptor -d ") + c.direction + ": " + c.result + "\n"));
        EXPECT_EQ(json::parse(said.out)["plan"][c.direction]["result"], c.result);
        ProcessResult done = run_kiptor(c.args);
        EXPECT_EQ(done.status, 1) << c.result;
        // kiptor itself must hit a fatal check in each case, on a line after the start of its
        // output.
        EXPECT_THAT(done.out, HasSubstr("\nfatal ")) << c.result;
    }
    // No run of either program may create the new output file or the missing partition path.
    EXPECT_FALSE(std::filesystem::exists(dir / "new.mbn"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// -o naming a folder: kiptor's own refusal, in either direction, and the
// folder as it was.
TEST(PlanOemPath, AFolderIsRefusedAsKiptorRefusesIt)
{
    Folder dir;
    const std::string folder = dir / "folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_file(folder + "/kept", Bytes(10, 1));
    write_file(dir / "p1", partition_bytes(kSta, 4096));
    struct stat st;
    // The folder's size from stat appears in the m2a result, since m2a checks the -o path's size
    // before anything else.
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    for (const char *direction : {"a2m", "m2a"}) {
        SCOPED_TRACE(direction);
        std::vector<std::string> args = {"-d", direction, "-o", folder};
        ProcessResult said = run_process({KIPTOR_INSPECT_BINARY, "--json", "-d", direction, "-o", folder});
        json flow = json::parse(said.out)["plan"][direction];
        ProcessResult done = run_kiptor(args);
        EXPECT_EQ(done.status, 1);
        EXPECT_EQ(flow["status"], done.status);
        const std::string result = flow["result"];
        if (std::string(direction) == "a2m") {
            // kiptor's last record, as kiptor logs it
            std::string last = done.err.substr(0, done.err.size() - 1);
            last = last.substr(last.rfind('\n') + 1);
            EXPECT_EQ(last, "E/kiptor: Can't open oem data file " + folder + "!");
            // Ten characters are "E/kiptor: ", so the plan's result is kiptor's record followed by
            // ", status 1".
            EXPECT_EQ(result, last.substr(10) + ", status 1");
        } else {
            EXPECT_EQ(result, "stops at fatal check \"SCL_SHARED_EFS_RAM_SIZE == sbuf.st_size\": " +
                                  std::to_string(st.st_size) + " bytes, status 1");
            EXPECT_EQ(done.out, "fatal SCL_SHARED_EFS_RAM_SIZE == sbuf.st_size\n");
        }
    }
    // Neither run may change the folder's contents or turn it into something else.
    EXPECT_EQ(read_file(folder + "/kept"), Bytes(10, 1));
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(PlanOptions, AreKiptorsOwn)
{
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-d", "A2m", "-b", "1:/x"}, 2, "-d A2m: kiptor moves nothing for it"},
        {{"-b", "0:/x"}, 2, "Failed to add file to file list"},
        {{"-b", "1234567890:/x"}, 2, "Failed to add file to file list"},
        {{"-o", std::string(512, 'o')}, 2, "String was truncated while copying: --oemdata"},
        {{"-b", "1:/x", "stray"}, 2, "usage: kiptor-inspect"},
        {{"-b", "1:/x", "--extract-area", "out"}, 2, "usage: kiptor-inspect"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), KIPTOR_INSPECT_BINARY);
        ProcessResult r = run_process(args);
        EXPECT_EQ(r.status, c.status) << args[1];
        EXPECT_THAT(r.err, HasSubstr(c.err)) << args[1];
    }
    // 511 characters are kiptor's limit, and accepted
    ProcessResult r = run_process({KIPTOR_INSPECT_BINARY, "-d", "a2m", "-o", "/" + std::string(510, 'o')});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("kiptor -d a2m: Can't open oem data file"));
}

}  // namespace
