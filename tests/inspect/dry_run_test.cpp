// The dry run's file system: room counted as the file system counts it, a
// sparse OEM data file's holes included, checked against kiptor run
// afterwards on the same tmpfs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>

#include "kiptor_run.h"
#include "ks_test_util.h"
#include "nv_bk_parti_lib.h"
#include "tmpfs.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

struct RoomCase {
    const char *name;
    size_t written;  // bytes written at the start of the OEM data file, the rest a hole
    long spare;      // blocks left free beyond what reserving the file takes (< 0: fewer)
    int status;
};

void PrintTo(const RoomCase &c, std::ostream *os)
{
    *os << c.name;
}

class DryRunRoom : public ::testing::TestWithParam<RoomCase> {
protected:
    void SetUp() override { SKIP_WITHOUT_TMPFS(); }
};

// Fills the file system at path's folder until exactly free_bytes are left.
void leave_free(const std::string &folder, uint64_t free_bytes)
{
    struct statvfs fs;
    ASSERT_EQ(statvfs(folder.c_str(), &fs), 0);
    uint64_t now = static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
    ASSERT_GE(now, free_bytes);
    write_file(folder + "/fill", Bytes(now - free_bytes, 0x5A));
    ASSERT_EQ(statvfs(folder.c_str(), &fs), 0);
    ASSERT_EQ(static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize, free_bytes);
}

TEST_P(DryRunRoom, ReservingASparseFileIsWhatKiptorDoes)
{
    const RoomCase &c = GetParam();
    TmpfsMount mount(1024 * 1024);
    const std::string path = mount.path() + "/oemdata.mbn";
    Bytes before(OEM_DATA_FILE_SIZE, 0);
    for (size_t i = 0; i < c.written; ++i)
        before[i] = static_cast<unsigned char>(i * 13 + 1);
    write_file(path, Bytes(before.begin(), before.begin() + c.written));
    ASSERT_EQ(truncate(path.c_str(), OEM_DATA_FILE_SIZE), 0);  // the rest a hole

    struct stat st;
    struct statvfs fs;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(statvfs(mount.path().c_str(), &fs), 0);
    const uint64_t block = fs.f_frsize;
    const uint64_t whole = (OEM_DATA_FILE_SIZE + block - 1) / block * block;
    const uint64_t need = whole - static_cast<uint64_t>(st.st_blocks) * 512;
    const int64_t free_bytes = static_cast<int64_t>(need) + c.spare * static_cast<int64_t>(block);
    leave_free(mount.path(), free_bytes > 0 ? static_cast<uint64_t>(free_bytes) : 0);
    if (HasFatalFailure())
        return;

    ProcessResult said = run_process({KIPTOR_INSPECT_BINARY, "--json", "-d", "a2m", "-o", path});
    json flow = json::parse(said.out)["plan"]["a2m"];
    ProcessResult done = run_kiptor({"-d", "a2m", "-o", path});

    EXPECT_EQ(done.status, c.status) << done.err;
    EXPECT_EQ(flow["status"], done.status) << flow.dump();
    const std::string result = flow["result"];
    if (c.status == 0) {
        EXPECT_THAT(result, StartsWith("writes the OEM data file in place, status 0"));
        EXPECT_EQ(read_file(path), a2m_output(oem_area({})));
    } else {
        const std::string reason =
            "Error reserving 0xc0028 bytes for " + path + ": No space left on device";
        EXPECT_EQ(result, reason + ", status 1");
        EXPECT_THAT(done.err, HasSubstr("E/kiptor: " + reason + "\n"));
        EXPECT_EQ(read_file(path), before) << "the previous file is kept";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DryRunRoom,
    ::testing::Values(RoomCase{"all_a_hole_no_room", 0, -1000, 1},
                      RoomCase{"partly_written_one_block_short", 40 * 1024, -1, 1},
                      RoomCase{"partly_written_room_for_the_holes", 40 * 1024, 0, 0},
                      RoomCase{"partly_written_one_block_to_spare", 40 * 1024, 1, 0},
                      // not sparse: nothing to reserve, even on a full file system
                      RoomCase{"written_whole_full_file_system", OEM_DATA_FILE_SIZE, 0, 0}),
    [](const ::testing::TestParamInfo<RoomCase> &i) { return i.param.name; });

}  // namespace
