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
    explicit FuzzArea(unsigned char *storage = static_cast<unsigned char *>(calloc(1, SCL_SHARED_EFS_RAM_SIZE)))
        : bytes(storage)
    {
    }
    unsigned char *bytes;
    size_t head = 0;
    uint32_t tail_at = 0;
    size_t tail = 0;
};

inline void lay_out_area(FuzzArea &area, const uint8_t *data, size_t size)
{
    memset(area.bytes, 0, area.head);
    memset(area.bytes + area.tail_at, 0, area.tail);
    memset(area.bytes + OEM_DATA_PACKING_LIMIT, 0, CRC_VAL_SIZE);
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

// CRC register arithmetic for sealing an area of a few data stretches among
// zeros without walking the zeros: a zero byte multiplies the register by
// x^8 modulo the CRC polynomial.
inline uint16_t crc_register_times(uint16_t a, uint16_t b)
{
    uint16_t product = 0;
    for (int bit = 15; bit >= 0; --bit) {
        product = static_cast<uint16_t>((product << 1) ^ ((product >> 15) * 0x1021));
        if ((b >> bit) & 1)
            product ^= a;
    }
    return product;
}

// crc16_update's value after n more zero bytes.
inline uint16_t crc_after_zeros(uint16_t crc, uint64_t n)
{
    uint16_t reg = static_cast<uint16_t>(~crc), power = 0x100;
    for (; n != 0; n >>= 1, power = crc_register_times(power, power))
        if (n & 1)
            reg = crc_register_times(reg, power);
    return static_cast<uint16_t>(~reg);
}

inline uint16_t crc_over(uint16_t crc, const unsigned char *data, size_t size)
{
    for (size_t at = 0; at < size; at += CRC_BLOCK_SIZE) {
        size_t n = size - at < CRC_BLOCK_SIZE ? size - at : CRC_BLOCK_SIZE;
        crc = crc16_update(crc, data + at, static_cast<uint16_t>(n));
    }
    return crc;
}

// Seals the area as gen_crc_in_buffer does, reading only what the last
// input wrote (everything else is zero).
inline void seal_area(FuzzArea &area)
{
    size_t first_end = area.head, second_at = area.tail_at, second_end = area.tail_at + area.tail;
    if (area.tail == 0 || second_at <= first_end) {  // one stretch from 0
        first_end = first_end > second_end ? first_end : second_end;
        second_at = second_end = first_end;
    }
    uint16_t crc = crc_over(0, area.bytes, first_end);
    crc = crc_after_zeros(crc, second_at - first_end);
    crc = crc_over(crc, area.bytes + second_at, second_end - second_at);
    crc = crc_after_zeros(crc, OEM_DATA_PACKING_LIMIT - second_end);
    area.bytes[OEM_DATA_PACKING_LIMIT] = static_cast<unsigned char>(crc >> 8);
    area.bytes[OEM_DATA_PACKING_LIMIT + 1] = static_cast<unsigned char>(crc);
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
