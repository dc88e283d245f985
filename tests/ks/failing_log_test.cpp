// A log that cannot be written (standard error on a full device, or open
// for reading only: every write to it fails, ENOSPC or EBADF; on a phone,
// the log service not yet up) changes neither what kiptor decides nor the
// reason it reports: each run is made once with a working log and once
// with each failing one, and ends alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fault.h"
#include "kiptor_run.h"
#include "ks_test_util.h"
#include "nv_bk_parti_lib.h"
#include "tmpfs.h"

namespace {

enum class Log { works, full_device, read_only };

const char *const kLogNames[] = {"works", "full_device", "read_only"};

// What a run leaves: status, standard output (the option echo, the fatal
// line), and the bytes at the paths it may write (empty: nothing there).
struct Outcome {
    int status;
    std::string out;
    std::vector<Bytes> left;
};

struct LogCase {
    const char *name;
    // Makes the inputs, the OEM data file in oem_dir, anything else in dir:
    // kiptor's arguments, and the paths whose bytes are compared.
    std::vector<std::string> (*make)(const std::string &dir, const std::string &oem_dir,
                                     std::vector<std::string> *watched);
    int status;
    const char *out;  // standard output, "{dir}" for dir
    size_t tmpfs_size = 0;               // the OEM data file on a tmpfs of this size
    bool fallocate_unsupported = false;  // the file system cannot reserve
};

void PrintTo(const LogCase &c, std::ostream *os)
{
    *os << c.name;
}

// text with each dir in it as "{dir}".
std::string with_dir_named(std::string text, const std::string &dir)
{
    for (size_t at; (at = text.find(dir)) != std::string::npos;)
        text.replace(at, dir.size(), "{dir}");
    return text;
}

Bytes left_at(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? read_file(path) : Bytes();
}

// Runs kiptor's main, on inputs made afresh, in a child whose standard
// error is as log says.
Outcome run_with_log(const LogCase &c, Log log)
{
    Folder dir;
    const std::string full = dir / "full";
    if (mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)  // the full device
        ADD_FAILURE() << "mknod: " << strerror(errno);
    std::unique_ptr<TmpfsMount> mount;
    if (c.tmpfs_size != 0)
        mount = std::make_unique<TmpfsMount>(c.tmpfs_size);
    std::vector<std::string> watched;
    std::vector<std::string> args = c.make(dir.path(), mount ? mount->path() : dir.path(), &watched);
    ProcessResult r = run_kiptor_prepared(args, [&] {
        if (log != Log::works) {
            int fd = open(full.c_str(), log == Log::full_device ? O_WRONLY : O_RDONLY);
            if (fd < 0 || dup2(fd, STDERR_FILENO) != STDERR_FILENO)
                return 99;
            close(fd);
        }
        if (c.fallocate_unsupported) {
            FaultRule rule = fault_rule(FaultCall::fallocate);
            rule.error = EOPNOTSUPP;
            fault_arm(rule);
        }
        return 0;
    });
    Outcome outcome{r.status, with_dir_named(r.out, dir.path()), {}};
    for (const std::string &path : watched)
        outcome.left.push_back(left_at(path));
    if (log == Log::works) {
        EXPECT_NE(r.err, "") << "the working log is written";
    } else {
        EXPECT_EQ(r.err, "") << kLogNames[static_cast<int>(log)];
    }
    return outcome;
}

class FailingLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(FailingLog, ChangesNoDecisionNorItsReason)
{
    const LogCase &c = GetParam();
    if (c.tmpfs_size != 0)
        SKIP_WITHOUT_TMPFS();
    Outcome reference = run_with_log(c, Log::works);
    EXPECT_EQ(reference.status, c.status);
    EXPECT_EQ(reference.out, c.out);
    for (Log log : {Log::full_device, Log::read_only}) {
        SCOPED_TRACE(kLogNames[static_cast<int>(log)]);
        Outcome got = run_with_log(c, log);
        EXPECT_EQ(got.status, reference.status);
        EXPECT_EQ(got.out, reference.out);
        EXPECT_EQ(got.left, reference.left);
    }
}

const Bytes kArea = oem_area({{0, make_image(kStaName, 300)}});

// The runs whose decision rests on the reason a call failed (errno), which
// a log call in between could change.
INSTANTIATE_TEST_SUITE_P(
    Runs, FailingLog,
    ::testing::Values(
        // nothing stands at the partition path: the run stops at the
        // device-size check (line 525), it does not skip
        LogCase{"m2a_missing_partition_stops",
                [](const std::string &dir, const std::string &, std::vector<std::string> *watched) {
                    write_file(dir + "/area.mbn", kArea);
                    *watched = {dir + "/p1"};
                    return std::vector<std::string>{"-d", "m2a", "-b", "1:" + dir + "/p1", "-o", dir + "/area.mbn"};
                },
                1, "-b/-e optarg 1:{dir}/p1\nfatal !ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)\n"},
        // something that cannot be opened stands there: skipped, the run goes on
        LogCase{"m2a_folder_partition_skipped",
                [](const std::string &dir, const std::string &, std::vector<std::string> *watched) {
                    write_file(dir + "/area.mbn", kArea);
                    mkdir((dir + "/p1").c_str(), 0700);
                    *watched = {dir + "/area.mbn"};
                    return std::vector<std::string>{"-d", "m2a", "-e", "1:" + dir + "/p1", "-o", dir + "/area.mbn"};
                },
                0, "-b/-e optarg 1:{dir}/p1\n"},
        LogCase{"a2m_missing_partition_skipped",
                [](const std::string &dir, const std::string &, std::vector<std::string> *watched) {
                    *watched = {dir + "/oem.mbn"};
                    return std::vector<std::string>{"-d", "a2m", "-b", "1:" + dir + "/p1", "-o", dir + "/oem.mbn"};
                },
                0, "-b/-e optarg 1:{dir}/p1\n"},
        // no room (ENOSPC): the previous file is kept, status 1
        LogCase{"a2m_full_file_system_keeps_the_file",
                [](const std::string &, const std::string &oem_dir, std::vector<std::string> *watched) {
                    write_file(oem_dir + "/oem.mbn", Bytes(100 * 1024, 0x33));
                    *watched = {oem_dir + "/oem.mbn"};
                    return std::vector<std::string>{"-o", oem_dir + "/oem.mbn"};
                },
                1, "", 128 * 1024},
        // no reservation at all (EOPNOTSUPP): written in place, status 0
        LogCase{"a2m_unreservable_writes_in_place",
                [](const std::string &dir, const std::string &, std::vector<std::string> *watched) {
                    write_file(dir + "/oem.mbn", Bytes(1000, 0x33));
                    *watched = {dir + "/oem.mbn"};
                    return std::vector<std::string>{"-o", dir + "/oem.mbn"};
                },
                0, "", 0, true}),
    [](const ::testing::TestParamInfo<LogCase> &i) { return i.param.name; });

}  // namespace
