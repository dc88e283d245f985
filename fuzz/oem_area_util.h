// Lays a fuzz input into a 0xC0000-byte OEM data area: the first four bytes
// give a second offset; the rest is split in two halves, the first placed at
// offset 0, the second at that offset, so headers can sit anywhere.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nv_bk_parti_lib.h"

// A zeroed area that remembers what the last input wrote, so that only that
// is cleared for the next one.
struct FuzzArea {
    unsigned char *bytes = static_cast<unsigned char *>(calloc(1, SCL_SHARED_EFS_RAM_SIZE));
    size_t head = 0;
    uint32_t tail_at = 0;
    size_t tail = 0;
};

inline void lay_out_area(FuzzArea &area, const uint8_t *data, size_t size)
{
    memset(area.bytes, 0, area.head);
    memset(area.bytes + area.tail_at, 0, area.tail);
    area.head = area.tail = 0;
    if (size < 4)
        return;
    uint32_t tail = (data[0] | data[1] << 8 | data[2] << 16 | (uint32_t)data[3] << 24) %
                    OEM_DATA_PACKING_LIMIT;
    data += 4;
    size -= 4;
    size_t head_size = size / 2;
    size_t room = OEM_DATA_PACKING_LIMIT;
    area.head = head_size < room ? head_size : room;
    memcpy(area.bytes, data, area.head);
    size_t tail_size = size - head_size;
    room = OEM_DATA_PACKING_LIMIT - tail;
    area.tail_at = tail;
    area.tail = tail_size < room ? tail_size : room;
    memcpy(area.bytes + tail, data + head_size, area.tail);
}

// Both searches as m2a makes them, with the bound every found image keeps.
inline void search_both_images(const unsigned char *area)
{
    last_image_offset = 0;
    for (unsigned id = 1; id <= 2; ++id) {
        uint32_t offset = 0xFFFFFFFF;
        int found = find_image_in_oem_data(area, id, &offset);
        if (found == 0) {
            uint32_t size = nv_image_parti_size(area + offset);
            if (offset >= SCL_SHARED_EFS_RAM_SIZE || size > OEM_DATA_PACKING_LIMIT - offset ||
                strcmp(reinterpret_cast<const char *>(area + offset), nv_bk_parti_names[id]) != 0 ||
                last_image_offset != offset)
                __builtin_trap();
        } else if (found == OEM_IMAGE_OVERRUNS_AREA) {
            if (offset >= SCL_SHARED_EFS_RAM_SIZE ||
                (uint64_t)offset + nv_image_parti_size(area + offset) <= OEM_DATA_PACKING_LIMIT)
                __builtin_trap();
        } else if (found != 1 || offset != 0xFFFFFFFF) {
            __builtin_trap();
        }
    }
}
