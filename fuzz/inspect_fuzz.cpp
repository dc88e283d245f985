// kiptor-inspect's report over arbitrary bytes: as a partition of that size,
// and laid into an OEM data area and an a2m output, sealed or not as the
// first byte says, then printed as text and as JSON.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "kiptor_inspect.h"

namespace {

FILE *sink()
{
    static FILE *null_file = fopen("/dev/null", "w");
    return null_file;
}

void report(const unsigned char *data, uint64_t size, int block_device)
{
    inspect_report r;
    inspect_bytes(data, size, block_device, &r);
    inspect_print_text(sink(), "input", &r);
    inspect_print_json(sink(), "input", &r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The exact size of the input, so that reads past it are caught.
    std::vector<unsigned char> exact(data, data + size);
    report(exact.data(), exact.size(), 0);
    report(exact.data(), exact.size(), 1);

    std::vector<unsigned char> file(OEM_DATA_FILE_SIZE, 0);
    oem_data_file_header_bytes(file.data());
    unsigned char *area = file.data() + OEM_DATA_FILE_HEADER_SIZE;
    memcpy(area, data, size < SCL_SHARED_EFS_RAM_SIZE ? size : SCL_SHARED_EFS_RAM_SIZE);
    if (size != 0 && data[0] & 1)
        gen_crc_in_buffer(area, SCL_SHARED_EFS_RAM_SIZE);
    report(area, SCL_SHARED_EFS_RAM_SIZE, 0);
    report(file.data(), file.size(), 0);
    return 0;
}
