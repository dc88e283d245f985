// A whole m2a input: the area laid out from the input and sealed (or its
// seal left broken), checked with m2a's CRC, then both image searches and the
// bound on each found image. Some inputs take the whole way through a file:
// read and validated as m2a reads it, with the same verdict and bytes.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "oem_area_util.h"

namespace {

// Reading the file takes a fresh 0xC0000-byte buffer, which costs several
// times the rest of a run; one input in FILE_SHARE goes that way, chosen by
// a hash of the input so that a finding replays alone.
constexpr uint32_t FILE_SHARE = 16;

bool goes_through_file(const uint8_t *data, size_t size)
{
    uint32_t hash = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return hash % FILE_SHARE == 0;
}

int area_file()
{
    static int fd = memfd_create("oem-area", 0);
    if (fd < 0)
        abort();
    return fd;
}

// m2a's reading and validation of the area written to a file; its verdict
// and bytes must be those of the area in memory.
void validate_through_file(const FuzzArea &area, bool valid)
{
    int fd = area_file();
    if (pwrite(fd, area.bytes, SCL_SHARED_EFS_RAM_SIZE, 0) != static_cast<ssize_t>(SCL_SHARED_EFS_RAM_SIZE) ||
        lseek(fd, 0, SEEK_SET) != 0)
        abort();
    unsigned char *validated = nullptr;
    int result = read_validate_oem_data_file(fd, &validated);
    if (result != (valid ? 0 : 1))
        __builtin_trap();
    if (result == 0) {
        if (memcmp(validated, area.bytes, SCL_SHARED_EFS_RAM_SIZE) != 0)
            __builtin_trap();
        search_both_images(validated);
        free(validated);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzArea area;
    lay_out_area(area, data, size);
    // a byte of the input decides whether the area is sealed (mostly) or its seal left broken
    bool sealed = size == 0 || data[size - 1] != 0xEE;
    if (sealed)
        seal_area(area);
    bool valid = crc16_region(area.bytes, SCL_SHARED_EFS_RAM_SIZE) == CRC_GOOD_VAL;
    if (sealed && !valid)  // the harness's seal must hold
        __builtin_trap();
    if (goes_through_file(data, size))
        validate_through_file(area, valid);
    else if (valid)
        search_both_images(area.bytes);
    return 0;
}
