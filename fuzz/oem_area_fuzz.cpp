// A whole m2a input: the area laid out from the input and sealed (or its
// seal left broken), read and validated from a file, then both image
// searches and the bound on each found image.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "oem_area_util.h"

namespace {

void write_range(int fd, const unsigned char *area, size_t at, size_t size)
{
    if (pwrite(fd, area + at, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzArea area;
    static int fd = [] {
        int memfd = memfd_create("oem-area", 0);
        write_range(memfd, area.bytes, 0, SCL_SHARED_EFS_RAM_SIZE);
        return memfd;
    }();
    // The file keeps the area between runs: only what the last input and
    // this one wrote is written again.
    const FuzzArea before = area;
    lay_out_area(area, data, size);
    // a byte of the input decides whether the area is sealed (mostly) or its seal left broken
    bool sealed = size == 0 || data[size - 1] != 0xEE;
    if (sealed)
        seal_area(area);
    write_range(fd, area.bytes, 0, before.head > area.head ? before.head : area.head);
    write_range(fd, area.bytes, before.tail_at, before.tail);
    write_range(fd, area.bytes, area.tail_at, area.tail);
    write_range(fd, area.bytes, OEM_DATA_PACKING_LIMIT, CRC_VAL_SIZE);
    if (lseek(fd, 0, SEEK_SET) != 0)
        abort();
    unsigned char *validated = nullptr;
    int result = read_validate_oem_data_file(fd, &validated);
    if (sealed && result != 0)  // the harness's seal must hold
        __builtin_trap();
    if (result == 0) {
        search_both_images(validated);
        free(validated);
    }
    return 0;
}
