// Writes a sample backup partition image to a file: an NV backup image of the
// given id and size with pseudo-random items, zero fill, and the CRC seal.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "nv_bk_parti_lib.h"

// Stores value little-endian, lowest byte first: 0x00010002 becomes the bytes 02 00 01 00.
static void put_le32(unsigned char *at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: %s FILE IMAGE_ID IMAGE_SIZE PARTITION_SIZE [SEED]\n", argv[0]);
        return 2;
    }
    unsigned id = static_cast<unsigned>(strtoul(argv[2], nullptr, 0));
    unsigned long image_size = strtoul(argv[3], nullptr, 0);
    unsigned long partition_size = strtoul(argv[4], nullptr, 0);
    // Without a SEED argument the seed is the image id, so the same arguments always produce the
    // same bytes.
    unsigned seed = argc == 6 ? static_cast<unsigned>(strtoul(argv[5], nullptr, 0)) : id;
    // The partition size is capped at 32 bits because the size fields and the CRC length are
    // passed as uint32_t.
    if ((id != 1 && id != 2) || image_size < sizeof(nv_bk_partition_header) ||
        partition_size < image_size + CRC_VAL_SIZE || partition_size > 0xFFFFFFFFul) {
        fprintf(stderr, "%s: id must be 1 or 2, image at least 60 bytes, partition at least "
                        "image + 2 bytes and below 4 GiB\n", argv[0]);
        return 2;
    }

    std::vector<unsigned char> partition(partition_size, 0);
    std::mt19937 random(seed);
    // Only the item area between the header and image_size gets random bytes; everything from
    // image_size on stays zero.
    for (unsigned long i = sizeof(nv_bk_partition_header); i < image_size; ++i)
        partition[i] = static_cast<unsigned char>(random());
    strcpy(reinterpret_cast<char *>(partition.data()), nv_bk_parti_names[id]);
    put_le32(&partition[NV_HEADER_OFFSET_FLASH_PARTI_VER], 0x00010000u + id);
    // The item count is the item area divided by 128, rounded down: 300 bytes past the header
    // gives 2.
    put_le32(&partition[NV_HEADER_OFFSET_TOTAL_NV_ITEM_NUMBER],
             static_cast<uint32_t>((image_size - sizeof(nv_bk_partition_header)) / 128));
    put_le32(&partition[NV_HEADER_OFFSET_PARTI_SIZE], static_cast<uint32_t>(image_size));
    // Sealing comes last, over the whole partition, so it covers every header field already
    // written.
    gen_crc_in_buffer(partition.data(), static_cast<uint32_t>(partition_size));

    FILE *out = fopen(argv[1], "wb");
    // fclose is checked too, since buffered write errors may appear only when the file is closed.
    if (out == nullptr || fwrite(partition.data(), 1, partition.size(), out) != partition.size() ||
        fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
