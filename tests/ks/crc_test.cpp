/*
 * Checks crc16_update against a check value and against bit-by-bit reference walks, then checks
 * the seal that gen_crc_in_buffer and gen_crc_in_partition write into the last two bytes of a
 * region. A sealed region is proved by crc_over over the whole region, CRC bytes included, giving
 * CRC_GOOD_VAL. The partition tests use a regular file through a read-write descriptor. They
 * inject short or failing read, write and lseek64 calls on that descriptor with ScopedFault, and
 * compare captured standard error with the expected log lines.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <random>
#include <string>

#include "capture.h"
#include "fault.h"
#include "ks_test_util.h"
#include "nv_bk_parti_lib.h"

namespace {

// The literal also holds a terminating NUL, but every call passes at most 9 bytes, so the NUL
// never enters a CRC.
const unsigned char kDigits[] = "123456789";

TEST(Crc16Update, CheckValueInOneCallAndChained)
{
    EXPECT_EQ(crc16_update(0, kDigits, 9), 0xD64E);
    // Feeding 5 bytes and then the last 4 with the first result as previous gives the same value
    // as one call, so previous resumes a walk.
    EXPECT_EQ(crc16_update(crc16_update(0, kDigits, 5), kDigits + 5, 4), 0xD64E);
}

TEST(Crc16Update, ZeroCountKeepsThePreviousValue)
{
    EXPECT_EQ(crc16_update(0x1234, kDigits, 0), 0x1234);
    // With a count of zero the data pointer is not read, so even nullptr returns the previous
    // value unchanged.
    EXPECT_EQ(crc16_update(0, nullptr, 0), 0x0000);
}

// Bit-by-bit reference of the same parameter set, to check the table walk.
uint16_t reference_crc(const Bytes &data)
{
    // Register starts at 0xFFFF, shifts most significant bit first with polynomial 0x1021, and is
    // complemented at the end; this equals crc16_update with previous 0.
    uint16_t reg = 0xFFFF;
    for (unsigned char b : data) {
        reg ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            reg = static_cast<uint16_t>(reg & 0x8000 ? (reg << 1) ^ 0x1021 : reg << 1);
    }
    return static_cast<uint16_t>(~reg);
}

TEST(Crc16Update, MatchesABitwiseReferenceOnRandomData)
{
    std::mt19937 random(7);
    for (size_t size : {1u, 2u, 60u, 1023u, 1024u, 1025u, 5000u}) {
        Bytes data(size);
        for (unsigned char &b : data)
            b = static_cast<unsigned char>(random());
        // Sizes sit around 1024 and past several kilobytes, so partial and whole chunks of the
        // table walk are both compared.
        EXPECT_EQ(crc_over(data), reference_crc(data)) << "size " << size;
    }
}

// The register walk one byte and one bit at a time, from any previous value.
uint16_t serial_update(uint16_t previous, const unsigned char *data, size_t count)
{
    // Complementing previous undoes the final complement of the earlier call, so previous 0 starts
    // the register at 0xFFFF just as reference_crc does.
    uint16_t reg = static_cast<uint16_t>(~previous);
    for (size_t i = 0; i < count; ++i) {
        reg ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            reg = static_cast<uint16_t>(reg & 0x8000 ? (reg << 1) ^ 0x1021 : reg << 1);
    }
    return static_cast<uint16_t>(~reg);
}

// The lanes and their join against the plain serial walk: every count a
// block can have, every alignment of the data, random previous values, and
// counts of several blocks.
TEST(Crc16Update, EqualsTheSerialWalkForEveryCountAndAlignment)
{
    std::mt19937 random(11);
    // 65535 is the largest count a uint16_t can carry; the 8 extra bytes keep that count in bounds
    // at offset 3 and keep every block-sized count in bounds at offsets 0 to 7.
    Bytes buffer(65535 + 8);
    for (unsigned char &b : buffer)
        b = static_cast<unsigned char>(random());
    for (unsigned align = 0; align < 8; ++align) {
        const unsigned char *data = buffer.data() + align;
        for (unsigned count = 0; count <= CRC_BLOCK_SIZE; ++count) {
            uint16_t previous = static_cast<uint16_t>(random());
            uint16_t got = crc16_update(previous, data, static_cast<uint16_t>(count));
            uint16_t want = serial_update(previous, data, count);
            // FAIL stops at the first mismatch instead of reporting every later count and
            // alignment.
            if (got != want)
                FAIL() << "count " << count << ", alignment " << align << ", previous " << previous;
        }
    }
    // Counts of more than one block, up to the largest uint16_t count.
    for (unsigned count : {2047u, 2048u, 3000u, 65535u}) {
        uint16_t previous = static_cast<uint16_t>(random());
        EXPECT_EQ(crc16_update(previous, buffer.data() + 3, static_cast<uint16_t>(count)),
                  serial_update(previous, buffer.data() + 3, count))
            << "count " << count;
    }
}

// The parameter is the region size, and it also seeds the random content.
class SealedBuffer : public ::testing::TestWithParam<size_t> {};

TEST_P(SealedBuffer, GivesTheGoodValueAndAnyChangeBreaksIt)
{
    std::mt19937 random(static_cast<unsigned>(GetParam()));
    Bytes area(GetParam());
    for (unsigned char &b : area)
        b = static_cast<unsigned char>(random());
    // The CRC is written into the last two bytes, so the CRC over the whole region, seal included,
    // comes out as CRC_GOOD_VAL.
    EXPECT_EQ(gen_crc_in_buffer(area.data(), static_cast<uint32_t>(area.size())), 0);
    EXPECT_EQ(crc_over(area), CRC_GOOD_VAL);

    // A single flipped bit at the start, in the middle or in either seal byte must break the good
    // value.
    for (size_t at : {size_t{0}, area.size() / 2, area.size() - 2, area.size() - 1}) {
        Bytes changed = area;
        changed[at] ^= 0x01;
        EXPECT_NE(crc_over(changed), CRC_GOOD_VAL) << "byte " << at;
    }
    // Swapping the two seal bytes only changes the region when they differ, hence the guard.
    if (area[area.size() - 2] != area[area.size() - 1]) {
        Bytes swapped = area;
        std::swap(swapped[swapped.size() - 2], swapped[swapped.size() - 1]);
        EXPECT_NE(crc_over(swapped), CRC_GOOD_VAL);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SealedBuffer,
                         ::testing::Values(3, 60, 1026, 1027, 4096, 100000, 0xC0000));

TEST(GenCrcInBuffer, ZeroAreaEndsIn604B)
{
    Bytes area(SCL_SHARED_EFS_RAM_SIZE, 0);
    gen_crc_in_buffer(area.data(), SCL_SHARED_EFS_RAM_SIZE);
    // The seal of the zeroed area is stored high byte first: 0x60 then 0x4B.
    EXPECT_EQ(area[0xBFFFE], 0x60);
    EXPECT_EQ(area[0xBFFFF], 0x4B);
    Bytes empty_region(2, 0xAA);
    // A two-byte region has no data bytes, so its seal is the CRC of nothing: 0xFFFF complemented,
    // 0x0000, overwriting both 0xAA bytes.
    gen_crc_in_buffer(empty_region.data(), 2);
    EXPECT_EQ(empty_region, (Bytes{0x00, 0x00}));
}

// gen_crc_in_partition only reads and writes its descriptor, so a regular
// file serves as the partition here.
class CrcInPartition : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::mt19937 random(3);
        content.resize(3000);
        for (unsigned char &b : content)
            b = static_cast<unsigned char>(random());
        file.write(content);
        // Read-write because the function reads the data and then writes the seal through the same
        // descriptor.
        fd = open(file.path().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { close(fd); }

    Bytes sealed_in_memory(size_t size) const
    {
        Bytes expected(content.begin(), content.begin() + static_cast<long>(size));
        seal(expected);
        return expected;
    }

    TempPath file;
    Bytes content;
    int fd = -1;
};

TEST_F(CrcInPartition, RewritesOnlyTheLastTwoBytesLikeTheBufferSeal)
{
    // Size 2 seals no data; 1024 and 1026 sit on either side of the 1024-byte read seen in the
    // fault rows.
    for (uint32_t size : {2u, 1024u, 1026u, 2500u}) {
        ASSERT_EQ(gen_crc_in_partition(fd, size), 0) << size;
        Bytes now = file.read();
        Bytes expected = sealed_in_memory(size);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), now.begin())) << size;
        // Bytes past the sealed size stay as they were; the file is rewritten before the next
        // size.
        EXPECT_TRUE(std::equal(content.begin() + size, content.end(), now.begin() + size)) << size;
        file.write(content);
    }
}

TEST_F(CrcInPartition, ShortReadsAreContinued)
{
    // Reads on this descriptor are cut to 100 bytes, so 2500 bytes need many reads and the
    // function must keep reading.
    FaultRule rule = fault_rule(FaultCall::read, 0, false, 100);
    rule.fd = fd;
    ScopedFault fault(rule);
    ASSERT_EQ(gen_crc_in_partition(fd, 2500), 0);
    EXPECT_GT(fault_matches(), 3);
    Bytes expected = sealed_in_memory(2500);
    Bytes now = file.read();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), now.begin()));
}

TEST_F(CrcInPartition, ShortCrcWritesAreContinued)
{
    FaultRule rule = fault_rule(FaultCall::write, 0, false, 1);
    rule.fd = fd;
    ScopedFault fault(rule);
    ASSERT_EQ(gen_crc_in_partition(fd, 2500), 0);
    // The two-byte seal written one byte per call gives exactly two matched writes.
    EXPECT_EQ(fault_matches(), 2);
    Bytes expected = sealed_in_memory(2500);
    Bytes now = file.read();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), now.begin()));
}

struct PartitionCrcFault {
    const char *name;
    FaultCall call;
    bool fail;
    size_t short_count;
    int skip;
    std::string log;  // "%d" stands for the descriptor, "%c" for the CRC so far
    size_t crc_bytes;  // bytes covered by the CRC so far
    int shorts_first = 0;  // with fail: calls made short before the failing one
};

class CrcInPartitionFault : public CrcInPartition,
                            public ::testing::WithParamInterface<PartitionCrcFault> {};

TEST_P(CrcInPartitionFault, StopsWithItsMessages)
{
    const PartitionCrcFault &c = GetParam();
    FaultRule rule = fault_rule(c.call, c.skip, c.fail, c.short_count);
    rule.shorts_first = c.shorts_first;
    rule.fd = fd;
    // Captures descriptor 2 so the log lines can be compared.
    FdCapture log(2);
    {
        // The inner scope removes the fault before the capture is read, so only calls made by
        // gen_crc_in_partition are affected.
        ScopedFault fault(rule);
        EXPECT_EQ(gen_crc_in_partition(fd, 2500), 1);
    }
    std::string expected = c.log;
    for (size_t at; (at = expected.find("%d")) != std::string::npos;)
        expected.replace(at, 2, std::to_string(fd));
    char crc_text[8];
    snprintf(crc_text, sizeof(crc_text), "%x",
             crc_over(Bytes(content.begin(), content.begin() + static_cast<long>(c.crc_bytes))));
    for (size_t at; (at = expected.find("%c")) != std::string::npos;)
        expected.replace(at, 2, crc_text);
    EXPECT_EQ(log.text(), expected);
}

// With 2500 bytes, 2498 are data read in 1024-byte steps. Skipping two reads covers 2048 bytes and
// leaves a third read of 450, which the end_of_device row ends with a return of 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, CrcInPartitionFault,
    ::testing::Values(
        PartitionCrcFault{"seek", FaultCall::lseek64, true, 0, 0,
                          "E/kiptor: Error seeking 0 bytes in fd %d. ret=-1 errno=5\n", 0},
        PartitionCrcFault{"read", FaultCall::read, true, 0, 1,
                          "E/kiptor: read fd %d 1024  bytes error, ret -1. error code "
                          "Input/output error\nE/kiptor: Error in CRC gen 0x%c\n", 1024},
        PartitionCrcFault{"end_of_device", FaultCall::read, false, 0, 2,
                          "E/kiptor: read fd %d 450  bytes error, ret 0. error code No data "
                          "available\nE/kiptor: Error in CRC gen 0x%c\n", 2048},
        PartitionCrcFault{"crc_write", FaultCall::write, true, 0, 0,
                          "E/kiptor: Write CRC to partition failed, -1 errno=5\n", 0},
        PartitionCrcFault{"crc_short_write_then_error", FaultCall::write, true, 1, 0,
                          "E/kiptor: Write CRC to partition failed, 1 errno=5\n", 0, 1}),
    [](const ::testing::TestParamInfo<PartitionCrcFault> &info) { return info.param.name; });

}  // namespace
