// The last good copy of an image is never destroyed: a2m keeps an OEM data
// file that holds an image whose partition it skipped, writes only into a
// regular file, never through a planted or dangling link; m2a never empties
// what is no block device; a partition of any size kiptor takes is read whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fault.h"
#include "kiptor_run.h"
#include "ks_test_util.h"
#include "loop_device.h"
#include "nv_bk_parti_lib.h"
#include "tmpfs.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const Bytes kSta = make_image(kStaName, 3000, 5);
const Bytes kDyc = make_image(kDycName, 5000, 6);
const size_t kPartitionSize = 32 * 1024;

std::string kept_line(const std::string &oem, int id, const std::string &partition)
{
    return "E/kiptor: Kept " + oem + " as it was: it holds image " + std::to_string(id) +
           ", whose partition " + partition + " was skipped, and writing it would lose that image\n";
}

class LastCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP_DEVICES();
        p1 = std::make_unique<LoopDevice>(kPartitionSize, partition_bytes(kSta, kPartitionSize));
        p2 = std::make_unique<LoopDevice>(kPartitionSize, partition_bytes(kDyc, kPartitionSize));
        oem = dir / "oem.mbn";
        ProcessResult r = a2m();
        ASSERT_EQ(r.status, 0) << r.err;
        good = read_file(oem);
    }

    ProcessResult a2m() { return run_kiptor({"-d", "a2m", "-b", "1:" + p1->path(), "-b", "2:" + p2->path(), "-o", oem}); }

    Folder dir;
    std::unique_ptr<LoopDevice> p1, p2;
    std::string oem;
    Bytes good;
};

// Flash wear: one byte of partition 1 changed. Without the file kept, the
// next a2m would write it without image 1, and image 1 would be nowhere.
TEST_F(LastCopy, APartitionThatFailsItsCheckKeepsTheFileThatHoldsItsImage)
{
    Bytes worn = partition_bytes(kSta, kPartitionSize);
    worn[1234] ^= 0x04;
    p1->fill(worn);
    ProcessResult r = a2m();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("E/kiptor: " + p1->path() + " is not a valid nv backup file!\n"));
    EXPECT_THAT(r.err, EndsWith(kept_line(oem, 1, p1->path())));
    EXPECT_EQ(read_file(oem), good);

    // mended, the next run writes the file again
    p1->fill(partition_bytes(kSta, kPartitionSize));
    EXPECT_EQ(a2m().status, 0);
    EXPECT_EQ(read_file(oem), good);
}

// Where the file cannot be read to tell what it holds, it is kept too: no
// room to read it into, a read that fails, a read cut short.
struct Unreadable {
    const char *name;
    FaultRule rule;
    bool reading;          // the log names the file it could not read
    const char *last_words;
};

FaultRule short_pread()
{
    return fault_rule(FaultCall::pread, 0, false, 100, OEM_DATA_FILE_SIZE);
}

class KeptUnread : public LastCopy, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(KeptUnread, AFileThatCannotBeLookedIntoIsKept)
{
    Bytes worn = partition_bytes(kSta, kPartitionSize);
    worn[99] ^= 1;
    p1->fill(worn);
    ProcessResult r = run_kiptor_with_fault(
        {"-d", "a2m", "-b", "1:" + p1->path(), "-b", "2:" + p2->path(), "-o", oem}, GetParam().rule);
    EXPECT_EQ(r.status, 1);
    std::string why = GetParam().last_words;
    EXPECT_THAT(r.err, EndsWith("E/kiptor: " + (GetParam().reading ? "Error reading " + oem + ": " + why : why)));
    EXPECT_EQ(read_file(oem), good);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KeptUnread,
    ::testing::Values(
        Unreadable{"no_memory", fault_rule(FaultCall::malloc, 0, true, 0, OEM_DATA_FILE_SIZE), false,
                   "Memory allocation failure: Cannot allocate memory\n"},
        Unreadable{"read_fails", fault_rule(FaultCall::pread, 0, true, 0, OEM_DATA_FILE_SIZE), true,
                   "Input/output error\n"},
        Unreadable{"read_cut_short", short_pread(), true, "0x64 of 0xc0028 bytes\n"}),
    [](const ::testing::TestParamInfo<Unreadable> &info) { return std::string(info.param.name); });

TEST_F(LastCopy, OnlyANamedIdWhoseImageTheFileHoldsKeepsIt)
{
    // image 2's partition not named: the user's choice, the file is written
    ProcessResult r = run_kiptor({"-d", "a2m", "-b", "1:" + p1->path(), "-o", oem});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(oem), a2m_output(oem_area({{0, kSta}})));

    // now the file lacks image 2: a broken partition 2 does not keep it
    Bytes worn = partition_bytes(kDyc, kPartitionSize);
    worn[10] ^= 1;
    p2->fill(worn);
    r = a2m();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(oem), a2m_output(oem_area({{0, kSta}})));
}

// Power cut: m2a killed at each of its writes to partition 1, which held
// something else before; the partition is left without a valid seal. The
// a2m a boot script runs next keeps the OEM data file, an a2m output or the
// very area m2a was restoring from.
TEST_F(LastCopy, AnUnpackKilledAtAnyWriteLosesNoImageToTheNextPack)
{
    std::string area = dir / "area.mbn";
    const Bytes area_bytes(good.begin() + OEM_DATA_FILE_HEADER_SIZE, good.end());
    // the image, the zero fill in blocks of 1 KiB, the CRC
    const int writes = 1 + static_cast<int>((kPartitionSize - 2 - kSta.size() + 1023) / 1024) + 1;
    ASSERT_GE(writes, 30);
    for (int k = 0; k < writes; ++k) {
        for (const std::string &target : {oem, area}) {
            write_file(area, area_bytes);
            p1->fill(Bytes(kPartitionSize, 0xAA));
            ProcessResult killed = run_kiptor_with_fault(
                {"-d", "m2a", "-b", "1:" + p1->path(), "-b", "2:" + p2->path(), "-o", area}, kill_at_write(k));
            ASSERT_EQ(killed.status, 128 + SIGKILL) << "write " << k;
            const Bytes before = read_file(target);
            ProcessResult r = run_kiptor(
                {"-d", "a2m", "-b", "1:" + p1->path(), "-b", "2:" + p2->path(), "-o", target});
            EXPECT_EQ(r.status, 1) << "killed at write " << k << ", a2m -o " << target;
            EXPECT_THAT(r.err, EndsWith(kept_line(target, 1, p1->path())))
                << "killed at write " << k << ", a2m -o " << target;
            EXPECT_EQ(read_file(target), before) << "killed at write " << k << ", a2m -o " << target;
        }
    }
    EXPECT_EQ(read_file(oem), good);
    // the whole run restores partition 1, and a2m writes the file again
    ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:" + p1->path(), "-o", area});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(p1->contents(), partition_bytes(kSta, kPartitionSize));
    EXPECT_EQ(a2m().status, 0);
    EXPECT_EQ(read_file(oem), good);
}

// ---- the keep rule over the forms an OEM data file takes ----

// Partition 1 fails its check (flash wear). Whatever form the OEM data file
// has, a2m keeps it where m2a's own search restores image 1 from an area in
// it (at its start, or behind a 40-byte header, with anything after it),
// and writes it where no such area holds a valid image 1.
struct FileForm {
    const char *name;
    Bytes content;
    bool kept;
};

void PrintTo(const FileForm &f, std::ostream *os)
{
    *os << f.name;
}

const Bytes kArea = oem_area({{0, kSta}, {3000, kDyc}});

Bytes cut(Bytes bytes, size_t count)
{
    bytes.resize(bytes.size() - count);
    return bytes;
}

Bytes with_trailing(Bytes bytes, size_t count)
{
    bytes.insert(bytes.end(), count, 0x5A);
    return bytes;
}

Bytes flipped(Bytes bytes, size_t at)
{
    bytes[at] ^= 0x01;
    return bytes;
}

class KeepRule : public LastCopy, public ::testing::WithParamInterface<FileForm> {};

TEST_P(KeepRule, KeepsEveryFormThatHoldsTheSkippedImage)
{
    const FileForm &form = GetParam();
    write_file(oem, form.content);
    Bytes worn = partition_bytes(kSta, kPartitionSize);
    worn[1234] ^= 0x04;
    p1->fill(worn);
    ProcessResult r = a2m();
    if (form.kept) {
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, EndsWith(kept_line(oem, 1, p1->path())));
        EXPECT_EQ(read_file(oem), form.content);
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(oem), a2m_output(oem_area({{0, kDyc}})));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, KeepRule,
    ::testing::Values(
        FileForm{"a2m_output", a2m_output(kArea), true},
        FileForm{"a2m_output_one_byte_short", cut(a2m_output(kArea), 1), false},
        FileForm{"a2m_output_and_a_trailing_byte", with_trailing(a2m_output(kArea), 1), true},
        FileForm{"a2m_output_and_a_mebibyte", with_trailing(a2m_output(kArea), 1 << 20), true},
        FileForm{"area_alone", kArea, true},
        FileForm{"area_alone_one_byte_short", cut(kArea, 1), false},
        FileForm{"area_alone_and_a_trailing_byte", with_trailing(kArea, 1), true},
        FileForm{"area_behind_another_header", flipped(a2m_output(kArea), 12), true},
        FileForm{"a2m_output_broken_seal", flipped(a2m_output(kArea), OEM_DATA_FILE_HEADER_SIZE + 5000), false},
        FileForm{"area_alone_broken_seal", flipped(kArea, 5000), false},
        FileForm{"area_alone_without_image_1", oem_area({{0, kDyc}}), false},
        FileForm{"image_1_shorter_than_its_header", oem_area({{0, header_only(kStaName, 59)}}), false},
        FileForm{"image_1_a_header_long", oem_area({{0, header_only(kStaName, 60)}}), true},
        FileForm{"image_1_overruns_the_area", a2m_output(oem_area({{0, header_only(kStaName, 0xBFFFF)}})),
                 false}),
    [](const ::testing::TestParamInfo<FileForm> &i) { return i.param.name; });

// ---- what -o names ----

// A device is not written into, whatever kind; the file is never emptied.
TEST_F(LastCopy, AnOemDataPathThatIsNoRegularFileIsRefused)
{
    std::string block = p2->node_at(dir / "block-node"), chr = dir / "full-node";
    ASSERT_EQ(mknod(chr.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);  // the full device
    for (const std::string &path : {block, chr}) {
        ProcessResult r = run_kiptor({"-d", "a2m", "-b", "1:" + p1->path(), "-o", path});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_THAT(r.err, EndsWith("E/kiptor: " + path +
                                    " is not a regular file: the OEM data file is not written there\n"));
    }
    EXPECT_EQ(p2->contents(), partition_bytes(kDyc, kPartitionSize));
}

// A link another user planted in a sticky, world-writable folder is not
// followed, to an existing file or to none; root's own links are.
TEST_F(LastCopy, ALinkPlantedInAStickyFolderIsNotFollowed)
{
    std::string sticky = dir / "shared", victim = dir / "root-only", missing = dir / "not-there";
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    write_file(victim, Bytes(100, 9));
    std::string planted = sticky + "/oem.mbn", dangling = sticky + "/new.mbn", own = sticky + "/own.mbn";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(symlink(missing.c_str(), dangling.c_str()), 0);
    ASSERT_EQ(symlink(oem.c_str(), own.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(dangling.c_str(), 65534, 65534), 0);

    for (const std::string &link : {planted, dangling}) {
        ProcessResult r = run_kiptor({"-d", "a2m", "-b", "1:" + p1->path(), "-o", link});
        EXPECT_EQ(r.status, 1) << link;
        EXPECT_THAT(r.err, HasSubstr("E/kiptor: " + link + " is a link in a sticky world-writable "
                                     "folder, owned by neither the folder's owner nor this user: "
                                     "not followed\n"));
        EXPECT_THAT(r.err, EndsWith("E/kiptor: Can't open oem data file " + link + "!\n"));
    }
    EXPECT_EQ(read_file(victim), Bytes(100, 9));
    EXPECT_NE(access(missing.c_str(), F_OK), 0);

    // a planted link as a partition, to a device or to nothing, is a
    // partition that cannot be opened: m2a goes on
    std::string planted_partition = sticky + "/part", planted_nowhere = sticky + "/part-nowhere";
    ASSERT_EQ(symlink(p1->path().c_str(), planted_partition.c_str()), 0);
    ASSERT_EQ(symlink(missing.c_str(), planted_nowhere.c_str()), 0);
    ASSERT_EQ(lchown(planted_partition.c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(planted_nowhere.c_str(), 65534, 65534), 0);
    std::string area = dir / "area.mbn";
    write_file(area, oem_area({{0, make_image(kStaName, 3000, 99)}}));
    for (const std::string &link : {planted_partition, planted_nowhere}) {
        ProcessResult r = run_kiptor({"-d", "m2a", "-b", "1:" + link, "-o", area});
        EXPECT_EQ(r.status, 0) << link;
        EXPECT_THAT(r.err, HasSubstr("E/kiptor: Can't open nv backup file " + link + "!\n"));
    }
    EXPECT_EQ(p1->contents(), partition_bytes(kSta, kPartitionSize));
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    ProcessResult r = run_kiptor({"-d", "a2m", "-b", "1:" + planted_partition, "-b", "2:" + p2->path(), "-o", oem});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, EndsWith(kept_line(oem, 1, planted_partition)));

    r = run_kiptor({"-d", "a2m", "-b", "1:" + p1->path(), "-b", "2:" + p2->path(), "-o", own});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(oem), good);
}

// Root's own dangling link is not created through either.
TEST_F(LastCopy, NoFileIsCreatedThroughADanglingLink)
{
    std::string missing = dir / "not-there", link = dir / "link.mbn";
    ASSERT_EQ(symlink(missing.c_str(), link.c_str()), 0);
    ProcessResult r = run_kiptor({"-d", "a2m", "-b", "1:" + p1->path(), "-o", link});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, EndsWith("E/kiptor: Can't open oem data file " + link + "!\n"));
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

// ---- a partition of 2 GiB and more ----

// The register after count zero bytes from crc, as crc16_update gives it:
// each zero byte multiplies the register by x^8 modulo the polynomial.
uint16_t crc_after_zeros(uint16_t crc, uint64_t count)
{
    auto multiply = [](uint32_t a, uint32_t b) {
        uint32_t product = 0;
        for (int bit = 15; bit >= 0; --bit) {
            product <<= 1;
            if (product & 0x10000)
                product ^= 0x11021;
            if (b >> bit & 1)
                product ^= a;
        }
        return product;
    };
    uint32_t power = 1, base = 0x100;  // x^8
    for (uint64_t n = count; n != 0; n >>= 1, base = multiply(base, base))
        if (n & 1)
            power = multiply(power, base);
    return static_cast<uint16_t>(~multiply(static_cast<uint16_t>(~crc), power));
}

TEST(CrcAfterZeros, IsTheCrcOverZeros)
{
    for (uint64_t n : {0u, 1u, 2u, 1023u, 1024u, 5000u}) {
        Bytes zeros(n, 0);
        EXPECT_EQ(crc_after_zeros(0x1234, n), crc16_update(0x1234, zeros.data(), static_cast<uint16_t>(n)))
            << n;
    }
}

// One read of that size is cut at 0x7ffff000 bytes; the rest must follow.
TEST(LargePartition, OfMoreThan2GiBIsReadWhole)
{
    SKIP_WITHOUT_LOOP_DEVICES();
    if (sizeof(void *) < 8)
        GTEST_SKIP() << "a 32-bit process cannot hold a partition of 2 GiB";
    SKIP_WITHOUT_TMPFS();
    const uint64_t size = 0x80100000ull;
    TmpfsMount holes(size + 1024 * 1024);  // sparse: the zeros are read as holes
    LoopDevice device(size, kSta, holes.path());
    uint16_t crc = crc_after_zeros(crc16_region(kSta.data(), kSta.size()), size - 2 - kSta.size());
    device.fill({static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)}, size - 2);
    Folder dir;
    ProcessResult r = run_kiptor({"-d", "a2m", "-b", "1:" + device.path(), "-o", dir / "oem.mbn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("E/kiptor: CRC length 0x80100000 bytes\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("Error reading")));
    EXPECT_EQ(read_file(dir / "oem.mbn"), a2m_output(oem_area({{0, kSta}})));
}

}  // namespace
