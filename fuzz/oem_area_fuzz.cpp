// A whole m2a input: the area laid out from the input and sealed, read and
// validated from a file, then both image searches and the bound on each
// found image.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "oem_area_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzArea area;
    static int fd = memfd_create("oem-area", 0);
    lay_out_area(area, data, size);
    // a byte of the input decides whether the seal is fixed up (mostly) or left broken
    if (size == 0 || data[size - 1] != 0xEE)
        gen_crc_in_buffer(area.bytes, SCL_SHARED_EFS_RAM_SIZE);
    else
        memset(area.bytes + OEM_DATA_PACKING_LIMIT, 0, CRC_VAL_SIZE);
    if (pwrite(fd, area.bytes, SCL_SHARED_EFS_RAM_SIZE, 0) != (ssize_t)SCL_SHARED_EFS_RAM_SIZE ||
        lseek(fd, 0, SEEK_SET) != 0)
        abort();
    unsigned char *validated = nullptr;
    if (read_validate_oem_data_file(fd, &validated) == 0) {
        search_both_images(validated);
        free(validated);
    }
    return 0;
}
