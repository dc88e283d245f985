// crc16_update throughput beside Boost.CRC with the same parameters and the
// plain one-table serial walk, over 1 KiB blocks and over the 0xC0000 area
// fed in 1 KiB blocks as the tool does.
#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <vector>

#include <boost/crc.hpp>

#include "nv_bk_parti_lib.h"

namespace {

using BoostCrc = boost::crc_optimal<16, 0x1021, 0xFFFF, 0xFFFF, false, false>;

// The fixed seed gives every benchmark and every run the same bytes; each byte keeps the low eight
// bits of a 32-bit draw.
std::vector<unsigned char> random_bytes(size_t size)
{
    std::vector<unsigned char> bytes(size);
    std::mt19937 random(1);
    for (unsigned char &b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

// The plain one-table serial walk: one table lookup per byte, one chain.
struct SerialTable {
    uint16_t entries[256];
    SerialTable()
    {
        for (unsigned i = 0; i < 256; ++i) {
            // Starts with i in the high byte and runs eight MSB-first shift-and-XOR steps with
            // 0x1021, so the entry is what one whole byte contributes; i = 0 stays 0 throughout.
            uint16_t reg = static_cast<uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                reg = static_cast<uint16_t>(reg & 0x8000 ? (reg << 1) ^ 0x1021 : reg << 1);
            entries[i] = reg;
        }
    }
};

uint16_t serial_region(const std::vector<unsigned char> &bytes)
{
    // Built on first use, which is the agreement check in BM_Crc, so building the table falls
    // outside the timed loop.
    static const SerialTable table;
    uint16_t reg = 0xFFFF;
    // The register's high byte XOR the input byte picks the entry, and the low byte moves up to
    // meet it.
    for (unsigned char b : bytes)
        reg = static_cast<uint16_t>((reg << 8) ^ table.entries[(reg >> 8) ^ b]);
    // The final complement matches the 0xFFFF final XOR given to Boost.
    return static_cast<uint16_t>(~reg);
}

uint16_t kiptor_region(const std::vector<unsigned char> &bytes)
{
    uint16_t crc = 0;
    // Each step reads a whole CRC_BLOCK_SIZE block, so the input size must be a multiple of it;
    // boost_region feeds Boost the same blocks.
    for (size_t at = 0; at < bytes.size(); at += CRC_BLOCK_SIZE)
        crc = crc16_update(crc, bytes.data() + at, CRC_BLOCK_SIZE);
    return crc;
}

uint16_t boost_region(const std::vector<unsigned char> &bytes)
{
    BoostCrc crc;
    for (size_t at = 0; at < bytes.size(); at += CRC_BLOCK_SIZE)
        crc.process_bytes(bytes.data() + at, CRC_BLOCK_SIZE);
    return static_cast<uint16_t>(crc.checksum());
}

template <uint16_t (*Crc)(const std::vector<unsigned char> &)>
void BM_Crc(benchmark::State &state)
{
    std::vector<unsigned char> bytes = random_bytes(static_cast<size_t>(state.range(0)));
    // Any implementation that disagrees with kiptor_region stops the run with an exception instead
    // of being timed.
    if (Crc(bytes) != kiptor_region(bytes))
        throw std::logic_error("the implementations disagree");
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc(bytes));
    // Gives bytes-per-second throughput from the input size times the iteration count.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_TEMPLATE(BM_Crc, kiptor_region)->Name("crc/kiptor")->Arg(1024)->Arg(SCL_SHARED_EFS_RAM_SIZE);
BENCHMARK_TEMPLATE(BM_Crc, boost_region)->Name("crc/boost")->Arg(1024)->Arg(SCL_SHARED_EFS_RAM_SIZE);
BENCHMARK_TEMPLATE(BM_Crc, serial_region)->Name("crc/serial")->Arg(1024)->Arg(SCL_SHARED_EFS_RAM_SIZE);

}  // namespace

BENCHMARK_MAIN();
