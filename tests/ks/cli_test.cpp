#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <ctype.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>

#include "kiptor_run.h"
#include "ks_test_util.h"
#include "loop_device.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Shape of the build line: 'A' an upper-case letter, 'a' a lower-case one,
// '9' a digit, '_' a digit or a blank.
bool has_shape(const std::string &text, const std::string &shape)
{
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool ok = shape[i] == 'A'   ? isupper(c)
                  : shape[i] == 'a' ? islower(c)
                  : shape[i] == '9' ? isdigit(c)
                  : shape[i] == '_' ? (isdigit(c) || c == ' ')
                                    : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

bool is_usage(const std::string &out)
{
    std::string tail = kiptor_usage_tail();
    return out.size() > tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0 &&
           has_shape(out.substr(0, out.size() - tail.size()),
                     "\nBuilt on 'Aaa _9 9999' at '99:99:99'\n");
}

TEST(KiptorCli, NoArgumentPrintsUsageAndLogsNothing)
{
    ProcessResult r = run_kiptor({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_usage(r.out)) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(KiptorCli, UsageShowsTheReproducibleBuildDate)
{
    std::string epoch = KQ_SOURCE_DATE_EPOCH;
    if (epoch.empty())
        GTEST_SKIP() << "built without SOURCE_DATE_EPOCH";
    time_t when = static_cast<time_t>(strtoll(epoch.c_str(), nullptr, 10));
    struct tm utc;
    gmtime_r(&when, &utc);
    char expected[64];
    strftime(expected, sizeof(expected), "\nBuilt on '%b %e %Y' at '%H:%M:%S'\n", &utc);
    EXPECT_EQ(run_kiptor({}).out, std::string(expected) + kiptor_usage_tail());
}

struct BadOption {
    std::vector<std::string> args;
    const char *diagnostic;
};

class KiptorBadOption : public ::testing::TestWithParam<BadOption> {};

TEST_P(KiptorBadOption, ParserDiagnosticThenUnrecognizedAndUsage)
{
    ProcessResult r = run_kiptor(GetParam().args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_usage(r.out)) << r.out;
    EXPECT_EQ(r.err, std::string(KIPTOR_BINARY) + ": " + GetParam().diagnostic +
                         "\nE/kiptor: Unrecognized option\n");
}

INSTANTIATE_TEST_SUITE_P(
    Parser, KiptorBadOption,
    ::testing::Values(BadOption{{"-x"}, "invalid option -- 'x'"},
                      BadOption{{"-d"}, "option requires an argument -- 'd'"},
                      BadOption{{"--bogus"}, "unrecognized option '--bogus'"},
                      BadOption{{"--oemdata"}, "option '--oemdata' requires an argument"},
                      BadOption{{"-d", "foo", "-b"}, "option requires an argument -- 'b'"}));

TEST(KiptorCli, DirectionWithoutFlowEndsInSuccess)
{
    for (const char *direction : {"foo", "A2m", "a2M", "", "m2A"}) {
        ProcessResult r = run_kiptor({"-d", direction});
        EXPECT_EQ(r.status, 0) << direction;
        EXPECT_EQ(r.out, "") << direction;
        EXPECT_EQ(r.err, "E/kiptor: return success.\n") << direction;
    }
}

TEST(KiptorCli, LongFormsPrefixesAndEqualsSigns)
{
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--destination", "none"}, {"--destination=none"}, {"--dest=none"},
          {"-dnone"}, {"-d", "none", "stray", "words"}}) {
        ProcessResult r = run_kiptor(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, "E/kiptor: return success.\n") << args[0];
    }
}

TEST(KiptorCli, SettingsOf511AreAcceptedAnd512Refused)
{
    std::string fits(511, 'p'), too_long(512, 'p');
    EXPECT_EQ(run_kiptor({"-d", fits}).status, 0);
    EXPECT_EQ(run_kiptor({"-d", "none", "-o", fits}).status, 0);

    ProcessResult d = run_kiptor({"-d", too_long});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "E/kiptor: String was truncated while copying: --destination\n");
    ProcessResult o = run_kiptor({"-d", "none", "--oemdata", too_long});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "E/kiptor: String was truncated while copying: --oemdata\n");
}

TEST(KiptorCli, EraseIsBackupUnderAnotherName)
{
    ProcessResult b = run_kiptor({"-d", "none", "-b", "3:/dev/x"});
    ProcessResult e = run_kiptor({"-d", "none", "--erase", "3:/dev/x"});
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out, "-b/-e optarg 3:/dev/x\n");
    EXPECT_EQ(e.status, b.status);
    EXPECT_EQ(e.out, b.out);
    EXPECT_EQ(e.err, b.err);
}

struct BadEntryRun {
    const char *text;
    const char *first_line;
};

class KiptorBadEntry : public ::testing::TestWithParam<BadEntryRun> {};

TEST_P(KiptorBadEntry, EndsTheRunWithStatusOne)
{
    ProcessResult r = run_kiptor({"-d", "none", "-b", "1:/ok", "-e", GetParam().text});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("-b/-e optarg 1:/ok\n-b/-e optarg ") + GetParam().text + "\n");
    EXPECT_EQ(r.err, std::string("E/kiptor: ERROR: function: kiptor_push_input_to_file_list:") +
                         GetParam().first_line + "\nE/kiptor: Failed to add file to file list\n");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, KiptorBadEntry,
    ::testing::Values(
        BadEntryRun{"/dev/block/a", "219 Input not in the form <image_id:image_file_name>"},
        BadEntryRun{"0:/dev/block/a", "228 Input not of the form <image_id:image_file_name> "},
        BadEntryRun{"x:/dev/block/a", "228 Input not of the form <image_id:image_file_name> "},
        BadEntryRun{":/dev/block/a", "228 Input not of the form <image_id:image_file_name> "},
        BadEntryRun{"1234567890:/dev/block/a",
                    "228 Input not of the form <image_id:image_file_name> "}));

// ---- standard descriptors closed when kiptor starts ----

struct ClosedAtStart {
    const char *name;
    std::vector<int> closed;
    bool loop_device;  // else a regular file named as the partition
};

void PrintTo(const ClosedAtStart &c, std::ostream *os)
{
    *os << c.name;
}

class KiptorClosedDescriptors : public ::testing::TestWithParam<ClosedAtStart> {};

// Without descriptors 0 to 2, the files kiptor opens would take their
// numbers, and the option echo, the fatal line or the log would be written
// into the partition. m2a of an image of parti_size 0 stops at the fatal
// check before writing; a regular file stops at the size query.
TEST_P(KiptorClosedDescriptors, NothingReachesThePartition)
{
    const ClosedAtStart &c = GetParam();
    if (c.loop_device)
        SKIP_WITHOUT_LOOP_DEVICES();
    Folder dir;
    std::unique_ptr<LoopDevice> device;
    std::string partition = dir / "partition";
    const Bytes before(4096, 0xA5);
    Bytes image = c.loop_device ? header_only(kStaName, 0) : make_image(kStaName, 100);
    write_file(dir / "area.mbn", oem_area({{0, image}}));
    if (c.loop_device) {
        device = std::make_unique<LoopDevice>(before.size(), before);
        partition = device->node_at(partition);
    } else {
        write_file(partition, before);
    }
    ProcessResult r = run_process_prepared(
        {KIPTOR_BINARY, "-d", "m2a", "-b", "1:" + partition, "-o", dir / "area.mbn"}, [&] {
            for (int fd : c.closed)
                close(fd);
            return true;
        });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(c.loop_device ? device->contents() : read_file(partition), before);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, KiptorClosedDescriptors,
    ::testing::Values(ClosedAtStart{"input_closed_device", {0}, true},
                      ClosedAtStart{"output_closed_device", {1}, true},
                      ClosedAtStart{"error_closed_device", {2}, true},
                      ClosedAtStart{"all_closed_device", {0, 1, 2}, true},
                      ClosedAtStart{"input_closed_file", {0}, false},
                      ClosedAtStart{"output_closed_file", {1}, false},
                      ClosedAtStart{"error_closed_file", {2}, false},
                      ClosedAtStart{"all_closed_file", {0, 1, 2}, false}),
    [](const ::testing::TestParamInfo<ClosedAtStart> &i) { return i.param.name; });

// Where no null device can be opened in place of a closed descriptor (here:
// a root without /dev), kiptor opens nothing else and ends with status 1.
TEST(KiptorCli, WithoutANullDeviceForAClosedDescriptorNothingRuns)
{
    Folder root;
    write_file(root / "area.mbn", oem_area({{0, make_image(kStaName, 100)}}));
    write_file(root / "partition", Bytes(512, 7));
    ProcessResult r = run_kiptor_prepared({"-d", "m2a", "-b", "1:/partition", "-o", "/area.mbn"}, [&] {
        if (chroot(root.path().c_str()) != 0 || chdir("/") != 0)
            return 2;
        close(STDOUT_FILENO);
        return 0;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "E/kiptor: Unable to open /dev/null for a closed standard descriptor: No "
                     "such file or directory\n");
    EXPECT_EQ(read_file(root / "partition"), Bytes(512, 7));
}

// ---- standard output a pipe whose reader has gone ----

struct GoneReader {
    const char *name;
    bool partition_is_a_file;  // else it is missing: skipped
    int status;
    bool written;  // the OEM data file, whole
};

void PrintTo(const GoneReader &c, std::ostream *os)
{
    *os << c.name;
}

class KiptorIntoAClosedPipe : public ::testing::TestWithParam<GoneReader> {};

// The option echo and the fatal line meet a pipe nobody reads (a script's
// `| head` gone): the writes fail, the work is done as ever and the status
// is the flow's, never death by SIGPIPE (141).
TEST_P(KiptorIntoAClosedPipe, DoesItsWorkAndKeepsItsStatus)
{
    const GoneReader &c = GetParam();
    Folder dir;
    if (c.partition_is_a_file)
        write_file(dir / "partition", Bytes(4096, 7));
    ProcessResult r = run_process_into_closed_pipe(
        {KIPTOR_BINARY, "-d", "a2m", "-b", "1:" + dir / "partition", "-o", dir / "oem.mbn"});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.written) {
        EXPECT_EQ(read_file(dir / "oem.mbn"), a2m_output(oem_area({})));
        EXPECT_THAT(r.err, EndsWith("E/kiptor: return success.\n"));
    } else {
        EXPECT_NE(access((dir / "oem.mbn").c_str(), F_OK), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KiptorIntoAClosedPipe,
    ::testing::Values(GoneReader{"pack_written_whole", false, 0, true},
                      GoneReader{"fatal_check_keeps_status_one", true, 1, false}),
    [](const ::testing::TestParamInfo<GoneReader> &i) { return i.param.name; });

// ---- standard output or error on the very file kiptor reads or writes ----

enum class Target { partition, oem_data_file };

struct OutputOnDataFile {
    const char *name;
    bool unpack;     // m2a from the area, else a2m
    Target target;   // what the descriptor is opened on (read-write, not cut)
    int fd;          // standard output or error
    bool stops;      // m2a: image 2 named at a path where nothing stands
    bool kept;       // a2m: partition 1 fails its CRC, the file holds image 1
};

void PrintTo(const OutputOnDataFile &c, std::ostream *os)
{
    *os << c.name;
}

class KiptorOutputOnADataFile : public ::testing::TestWithParam<OutputOnDataFile> {};

// Standard output or error opened on the partition m2a writes, on the area
// it reads, or on the file a2m reads and writes: no option echo, log or
// fatal line may land there before the flow reads it or after it wrote and
// checked it, so that what kiptor reports stays so: the partition written,
// the file kept, the area as it was.
TEST_P(KiptorOutputOnADataFile, ChangesNothingKiptorReadsOrReports)
{
    const OutputOnDataFile &c = GetParam();
    SKIP_WITHOUT_LOOP_DEVICES();
    Folder dir;
    const Bytes sta = make_image(kStaName, 300), dyc = make_image(kDycName, 200);
    Bytes part = c.unpack ? Bytes(4096, 0xA5) : partition_bytes(sta, 4096);
    if (c.kept)
        part[100] ^= 0xFF;
    LoopDevice device(4096, part);
    const std::string partition = device.node_at(dir / "partition");
    const std::string oem = dir / "oem.mbn";
    const Bytes file_before = c.unpack ? oem_area({{0, sta}, {300, dyc}})
                              : c.kept ? a2m_output(oem_area({{0, sta}}))
                                       : Bytes();
    write_file(oem, file_before);
    const std::string target = c.target == Target::partition ? partition : oem;
    std::vector<std::string> args = {KIPTOR_BINARY, "-d", c.unpack ? "m2a" : "a2m", "-b", "1:" + partition,
                                     "-o", oem};
    if (c.stops)
        args.insert(args.end(), {"-b", "2:" + dir / "missing"});
    ProcessResult r = run_process_prepared(args, [&] {
        int fd = open(target.c_str(), O_RDWR);
        return fd >= 0 && dup2(fd, c.fd) == c.fd;
    });
    EXPECT_EQ(r.status, c.stops || c.kept ? 1 : 0) << r.err;
    if (c.unpack) {
        EXPECT_EQ(device.contents(), partition_bytes(sta, 4096));
        EXPECT_EQ(read_file(oem), file_before) << "m2a's area is only read";
    } else {
        EXPECT_EQ(read_file(oem), c.kept ? file_before : a2m_output(oem_area({{0, sta}})));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KiptorOutputOnADataFile,
    ::testing::Values(
        OutputOnDataFile{"unpack_output_on_the_partition", true, Target::partition, STDOUT_FILENO, false, false},
        OutputOnDataFile{"unpack_output_on_the_partition_then_stop", true, Target::partition, STDOUT_FILENO, true,
                         false},
        OutputOnDataFile{"unpack_log_on_the_partition_then_stop", true, Target::partition, STDERR_FILENO, true,
                         false},
        OutputOnDataFile{"unpack_output_on_the_area", true, Target::oem_data_file, STDOUT_FILENO, false, false},
        OutputOnDataFile{"pack_output_on_the_file", false, Target::oem_data_file, STDOUT_FILENO, false, false},
        OutputOnDataFile{"pack_log_on_the_file", false, Target::oem_data_file, STDERR_FILENO, false, false},
        OutputOnDataFile{"pack_output_on_the_file_it_keeps", false, Target::oem_data_file, STDOUT_FILENO, false,
                         true},
        OutputOnDataFile{"pack_log_on_the_file_it_keeps", false, Target::oem_data_file, STDERR_FILENO, false,
                         true}),
    [](const ::testing::TestParamInfo<OutputOnDataFile> &i) { return i.param.name; });

}  // namespace
