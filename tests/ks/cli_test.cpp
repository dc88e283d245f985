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

// ---- standard output or error on the very file kiptor writes ----

struct OutputOnDestination {
    const char *name;
    bool unpack;  // m2a onto a partition, else a2m into the OEM data file
    int fd;       // put on the destination
    bool stops;   // m2a: image 2 named at a path where nothing stands
};

void PrintTo(const OutputOnDestination &c, std::ostream *os)
{
    *os << c.name;
}

class KiptorOutputOnTheDestination : public ::testing::TestWithParam<OutputOnDestination> {};

// Standard output or error opened on the partition m2a writes, or on the
// file a2m writes: no option echo, log or fatal line may land there after
// the write and its check (a partition takes none at all), so that what
// kiptor reports as written stays written, also where the run then stops.
TEST_P(KiptorOutputOnTheDestination, WhatIsReportedWrittenStaysWritten)
{
    const OutputOnDestination &c = GetParam();
    SKIP_WITHOUT_LOOP_DEVICES();
    Folder dir;
    const Bytes sta = make_image(kStaName, 300), dyc = make_image(kDycName, 200);
    LoopDevice device(4096, c.unpack ? Bytes(4096, 0xA5) : partition_bytes(sta, 4096));
    const std::string partition = device.node_at(dir / "partition");
    const std::string oem = dir / "oem.mbn";
    write_file(oem, c.unpack ? oem_area({{0, sta}, {300, dyc}}) : Bytes());
    const std::string destination = c.unpack ? partition : oem;
    std::vector<std::string> args = {KIPTOR_BINARY, "-d", c.unpack ? "m2a" : "a2m", "-b", "1:" + partition,
                                     "-o", oem};
    if (c.stops)
        args.insert(args.end(), {"-b", "2:" + dir / "missing"});
    ProcessResult r = run_process_prepared(args, [&] {
        int fd = open(destination.c_str(), O_WRONLY);
        return fd >= 0 && dup2(fd, c.fd) == c.fd;
    });
    EXPECT_EQ(r.status, c.stops ? 1 : 0) << r.err;
    if (c.unpack)
        EXPECT_EQ(device.contents(), partition_bytes(sta, 4096));
    else
        EXPECT_EQ(read_file(oem), a2m_output(oem_area({{0, sta}})));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KiptorOutputOnTheDestination,
    ::testing::Values(OutputOnDestination{"unpack_onto_the_partition", true, STDOUT_FILENO, false},
                      OutputOnDestination{"unpack_onto_the_partition_then_stop", true, STDOUT_FILENO, true},
                      OutputOnDestination{"log_on_the_partition_then_stop", true, STDERR_FILENO, true},
                      OutputOnDestination{"pack_into_the_oem_data_file", false, STDOUT_FILENO, false}),
    [](const ::testing::TestParamInfo<OutputOnDestination> &i) { return i.param.name; });

}  // namespace
