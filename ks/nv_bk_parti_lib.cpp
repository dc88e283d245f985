#include "nv_bk_parti_lib.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiptor_system.h"

#define LIB_SOURCE "ks/nv_bk_parti_lib"

static_assert(sizeof(nv_bk_partition_header) == 60, "image header is 60 bytes");
static_assert(offsetof(nv_bk_partition_header, flash_parti_ver) == NV_HEADER_OFFSET_FLASH_PARTI_VER,
              "flash_parti_ver offset");
static_assert(offsetof(nv_bk_partition_header, total_nv_item_number) ==
                  NV_HEADER_OFFSET_TOTAL_NV_ITEM_NUMBER,
              "total_nv_item_number offset");
static_assert(offsetof(nv_bk_partition_header, parti_size) == NV_HEADER_OFFSET_PARTI_SIZE,
              "parti_size offset");

const char *const nv_bk_parti_names[3] = {NULL, "VESK_STA_NVBK", "VESK_DYC_NVBK"};

uint32_t last_image_offset = 0;

/* ---- CRC-16 (poly 0x1021, preset 0xFFFF, MSB first, final XOR 0xFFFF) ---- */

namespace {

constexpr uint16_t CRC_POLY = 0x1021;

/* Register arithmetic: 16-bit polynomials modulo the CRC polynomial. */
constexpr uint16_t crc_times_x(uint16_t reg)
{
    return static_cast<uint16_t>((reg << 1) ^ ((reg >> 15) * CRC_POLY));
}

constexpr uint16_t crc_shift(uint16_t reg, unsigned steps)
{
    return steps == 0 ? reg : crc_shift(crc_times_x(reg), steps - 1);
}

/* a times b, taking b's bits from the top. */
constexpr uint16_t crc_multiply(uint16_t a, uint16_t b, int bit = 15, uint16_t product = 0)
{
    return bit < 0 ? product
                   : crc_multiply(a, b, bit - 1,
                                  static_cast<uint16_t>(crc_times_x(product) ^
                                                        (((b >> bit) & 1) ? a : 0)));
}

/* x to the power e. */
constexpr uint16_t crc_x_power(unsigned e)
{
    return e == 0 ? 1
                  : (e & 1) ? crc_times_x(crc_x_power(e - 1))
                            : crc_multiply(crc_x_power(e / 2), crc_x_power(e / 2));
}

/* Entry i of the table: i in the high byte, then eight register shifts. */
constexpr uint16_t crc_entry(unsigned i)
{
    return crc_shift(static_cast<uint16_t>(i << 8), 8);
}

#define CRC_ROW4(i) crc_entry(i), crc_entry(i + 1), crc_entry(i + 2), crc_entry(i + 3)
#define CRC_ROW16(i) CRC_ROW4(i), CRC_ROW4(i + 4), CRC_ROW4(i + 8), CRC_ROW4(i + 12)
#define CRC_ROW64(i) CRC_ROW16(i), CRC_ROW16(i + 16), CRC_ROW16(i + 32), CRC_ROW16(i + 48)

constexpr uint16_t crc_table[256] = {CRC_ROW64(0), CRC_ROW64(64), CRC_ROW64(128), CRC_ROW64(192)};

static_assert(crc_table[0] == 0x0000 && crc_table[1] == 0x1021 && crc_table[2] == 0x2042 &&
                  crc_table[128] == 0x9188 && crc_table[255] == 0x1EF0,
              "CRC table generated from the polynomial");
static_assert(sizeof(crc_table) == 512, "one 512-byte table");

/* A block is worked on in CRC_LANES independent lanes, each over its own
 * stretch of CRC_LANE_BYTES consecutive bytes, interleaved, so that the
 * processor runs several table chains at once instead of waiting on one.
 * The lane values are then joined: moving a register value past a stretch
 * of n bytes multiplies it by x^(8n). */
constexpr unsigned CRC_LANE_BYTES = CRC_BLOCK_SIZE / CRC_LANES;
constexpr unsigned CRC_STRIDE = CRC_LANES * CRC_LANE_BYTES;
constexpr uint16_t CRC_PAST_ONE_LANE = crc_x_power(8 * CRC_LANE_BYTES);
static_assert(CRC_LANES == 4 || CRC_LANES == 8, "4 or 8 lanes");
static_assert(CRC_BLOCK_SIZE % CRC_LANES == 0, "lanes split a block evenly");
static_assert(crc_x_power(16) == CRC_POLY && crc_x_power(8) == 0x100, "x powers");

inline uint_fast16_t crc_serial(uint_fast16_t reg, const unsigned char *data, unsigned count)
{
    /* The register is never masked in the loop: the index takes bits 8-15
     * only, the caller the low 16 bits. */
    for (unsigned i = 0; i < count; ++i)
        reg = (reg << 8) ^ crc_table[static_cast<unsigned char>((reg >> 8) ^ data[i])];
    return reg;
}

/* One table step of a lane's register over one byte. */
#define CRC_LANE_STEP(reg, byte) \
    reg = (reg << 8) ^ crc_table[static_cast<unsigned char>((reg >> 8) ^ (byte))]

/* The register after CRC_STRIDE bytes, from reg. Each lane is a variable of
 * its own, not an array element, so the lanes stay in registers whether or
 * not the optimizer unrolls loops (g++ -O2 and -Os do not). */
inline uint16_t crc_stride(uint_fast16_t reg, const unsigned char *data)
{
    uint_fast16_t l0 = reg, l1 = 0, l2 = 0, l3 = 0;
#if CRC_LANES == 8
    uint_fast16_t l4 = 0, l5 = 0, l6 = 0, l7 = 0;
#endif
    for (const unsigned char *end = data + CRC_LANE_BYTES; data != end; ++data) {
        CRC_LANE_STEP(l0, data[0 * CRC_LANE_BYTES]);
        CRC_LANE_STEP(l1, data[1 * CRC_LANE_BYTES]);
        CRC_LANE_STEP(l2, data[2 * CRC_LANE_BYTES]);
        CRC_LANE_STEP(l3, data[3 * CRC_LANE_BYTES]);
#if CRC_LANES == 8
        CRC_LANE_STEP(l4, data[4 * CRC_LANE_BYTES]);
        CRC_LANE_STEP(l5, data[5 * CRC_LANE_BYTES]);
        CRC_LANE_STEP(l6, data[6 * CRC_LANE_BYTES]);
        CRC_LANE_STEP(l7, data[7 * CRC_LANE_BYTES]);
#endif
    }
    const uint_fast16_t lanes[CRC_LANES] = {l0, l1, l2, l3,
#if CRC_LANES == 8
                                            l4, l5, l6, l7,
#endif
    };
    uint16_t joined = static_cast<uint16_t>(lanes[0]);
    for (unsigned lane = 1; lane < CRC_LANES; ++lane)
        joined = static_cast<uint16_t>(crc_multiply(joined, CRC_PAST_ONE_LANE) ^
                                       static_cast<uint16_t>(lanes[lane]));
    return joined;
}

#undef CRC_LANE_STEP

void store_crc(unsigned char *at, uint16_t crc)
{
    at[0] = static_cast<unsigned char>(crc >> 8);
    at[1] = static_cast<unsigned char>(crc & 0xFF);
}

uint32_t read_le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void lib_assert(unsigned condition, const char *expression, int line, const char *function)
{
    kiptor_real_assert(condition, expression, LIB_SOURCE, line, function);
}

int seek_to_start(int fd)
{
    off64_t ret = kiptor_system->lseek64(fd, 0, SEEK_SET);
    if (ret < 0) {
        KIPTOR_LOG("Error seeking 0 bytes in fd %d. ret=%ld errno=%d", fd, (long)ret, errno);
        return 1;
    }
    return 0;
}

bool name_is(const unsigned char *text, const char *expected)
{
    return memcmp(text, expected, strlen(expected) + 1) == 0;
}

/* The kernel's own constant, for C libraries whose headers predate it. */
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

/* Maps the pages of a fresh buffer before it is filled, in one call rather
 * than one fault per page; a kernel that cannot leaves them to the faults.
 * Used for the partition buffers (megabytes, read whole), where the faults
 * cost more than the read; for the 0xC0000-byte area it saved little time
 * and raised the peak RSS. */
void prefault_buffer(void *buffer, size_t size)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t start = (reinterpret_cast<uintptr_t>(buffer) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + size) & ~(page - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
}

}  // namespace

uint16_t crc16_update(uint16_t crc, const unsigned char *data, uint16_t count)
{
    uint_fast16_t reg = static_cast<uint16_t>(~crc);
    unsigned left = count;
    for (; left >= CRC_STRIDE; left -= CRC_STRIDE, data += CRC_STRIDE)
        reg = crc_stride(reg, data);
    return static_cast<uint16_t>(~crc_serial(reg, data, left));
}

namespace {

/* crc16_update from crc over a region, in blocks of at most 1024 bytes. */
uint16_t crc16_chain(uint16_t crc, const unsigned char *data, uint64_t size)
{
    while (size != 0) {
        uint16_t block = static_cast<uint16_t>(size < CRC_BLOCK_SIZE ? size : CRC_BLOCK_SIZE);
        crc = crc16_update(crc, data, block);
        data += block;
        size -= block;
    }
    return crc;
}

}  // namespace

uint16_t crc16_region(const unsigned char *data, uint64_t size)
{
    return crc16_chain(0, data, size);
}

int gen_crc_in_buffer(unsigned char *area, uint32_t size)
{
    store_crc(area + size - CRC_VAL_SIZE, crc16_region(area, size - CRC_VAL_SIZE));
    return 0;
}

int gen_crc_in_partition(int fd, uint32_t size)
{
    if (seek_to_start(fd) != 0)
        return 1;
    uint32_t remaining = size - CRC_VAL_SIZE;
    uint16_t crc = 0;
    unsigned char block[CRC_BLOCK_SIZE];
    while (remaining != 0) {
        size_t request = remaining < CRC_BLOCK_SIZE ? remaining : CRC_BLOCK_SIZE;
        memset(block, 0, sizeof(block));
        ssize_t got = kiptor_system->read(fd, block, request);
        if (got <= 0) {
            /* A device that ends before the region does would never progress. */
            const char *reason = got == 0 ? strerror(ENODATA) : strerror(errno);
            KIPTOR_LOG("read fd %d %lu  bytes error, ret %d. error code %s", fd,
                       (unsigned long)request, (int)got, reason);
            KIPTOR_LOG("Error in CRC gen 0x%x", crc);
            return 1;
        }
        crc = crc16_update(crc, block, static_cast<uint16_t>(got));
        remaining -= static_cast<uint32_t>(got);
    }
    unsigned char stored[CRC_VAL_SIZE];
    store_crc(stored, crc);
    ssize_t written = write_full(fd, stored, sizeof(stored));
    if (written != (ssize_t)sizeof(stored)) {
        KIPTOR_LOG("Write CRC to partition failed, %ld errno=%d", (long)written, errno);
        return 1;
    }
    return 0;
}

/* ---- backup partition image ---- */

uint32_t nv_image_flash_parti_ver(const unsigned char *image)
{
    return read_le32(image + NV_HEADER_OFFSET_FLASH_PARTI_VER);
}

int32_t nv_image_total_nv_item_number(const unsigned char *image)
{
    return static_cast<int32_t>(read_le32(image + NV_HEADER_OFFSET_TOTAL_NV_ITEM_NUMBER));
}

uint32_t nv_image_parti_size(const unsigned char *image)
{
    return read_le32(image + NV_HEADER_OFFSET_PARTI_SIZE);
}

unsigned nv_image_id_of(const unsigned char *image)
{
    if (name_is(image, nv_bk_parti_names[NV_IMAGE_ID_STATIC]))
        return NV_IMAGE_ID_STATIC;
    if (name_is(image, nv_bk_parti_names[NV_IMAGE_ID_DYNAMIC]))
        return NV_IMAGE_ID_DYNAMIC;
    return 0;
}

enum nv_image_size_verdict nv_image_size_check(uint32_t parti_size, uint64_t region_size)
{
    if (parti_size < sizeof(nv_bk_partition_header))
        return NV_IMAGE_SHORTER_THAN_HEADER;
    if (static_cast<uint64_t>(parti_size) + CRC_VAL_SIZE > region_size)
        return NV_IMAGE_OVER_CRC;
    return NV_IMAGE_SIZE_VALID;
}

int nv_image_size_valid(uint32_t parti_size, uint64_t region_size)
{
    return nv_image_size_check(parti_size, region_size) == NV_IMAGE_SIZE_VALID;
}

int read_validate_nv_backup_file(int fd, unsigned image_id, unsigned char **buf)
{
    lib_assert(buf != NULL && fd >= 0, "buf != NULL && fd >= 0", 432, __func__);
    int64_t file_size_in_bytes = 0;
    lib_assert(!kiptor_system->size_query(fd, &file_size_in_bytes),
               "!ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)", 434, __func__);

    uint32_t alloc_size = static_cast<uint32_t>(file_size_in_bytes);
    unsigned char *data = static_cast<unsigned char *>(malloc(alloc_size));
    if (data == NULL) {
        KIPTOR_LOG("Memory allocation failure: %s", strerror(errno));
        return 1;
    }
    prefault_buffer(data, alloc_size);
    ssize_t num_bytes = read_full(fd, data, alloc_size);
    if (num_bytes < 0 || num_bytes != file_size_in_bytes) {
        KIPTOR_LOG("Error reading %d bytes < 0x%llx\n", (int)num_bytes,
                   (unsigned long long)file_size_in_bytes);
        free(data);
        return 1;
    }
    KIPTOR_LOG("CRC length 0x%lx bytes", (unsigned long)num_bytes);

    uint16_t crc = crc16_region(data, static_cast<uint64_t>(num_bytes));
    if (crc != CRC_GOOD_VAL) {
        KIPTOR_LOG("Error check CRC 0x%x", crc);
        free(data);
        return 1;
    }
    lib_assert((unsigned long)num_bytes >= sizeof(nv_bk_partition_header),
               "(unsigned long)num_bytes >= sizeof(nv_bk_partition_header)", 476, __func__);
    if ((image_id == NV_IMAGE_ID_STATIC || image_id == NV_IMAGE_ID_DYNAMIC) &&
        !name_is(data, nv_bk_parti_names[image_id])) {
        KIPTOR_LOG("Partition name missmatch!");
        free(data);
        return 1;
    }
    lib_assert((unsigned long)num_bytes >= nv_image_parti_size(data),
               "(unsigned long)num_bytes >= image_h_p->parti_size", 485, __func__);
    uint32_t parti_size = nv_image_parti_size(data);
    enum nv_image_size_verdict verdict = nv_image_size_check(parti_size, (uint64_t)num_bytes);
    if (verdict == NV_IMAGE_SHORTER_THAN_HEADER)
        KIPTOR_LOG("Partition image size %u is shorter than its %u-byte header!", parti_size,
                   (unsigned)sizeof(nv_bk_partition_header));
    else if (verdict == NV_IMAGE_OVER_CRC)
        KIPTOR_LOG("Partition image size %u reaches into the CRC of its 0x%lx-byte partition!",
                   parti_size, (unsigned long)num_bytes);
    if (verdict != NV_IMAGE_SIZE_VALID) {
        free(data);
        return 1;
    }
    *buf = data;
    return 0;
}

namespace {

constexpr uint32_t DEFAULT_READ_AHEAD = 128u * 1024;

/* The image and the zero fill reach the device in pieces smaller than its
 * pages, and a page that is not cached is read before it is partly
 * overwritten, one synchronous read at a time. Asking the kernel to read the
 * partition ahead first, one read-ahead window per request (it reads no more
 * than that per request), lets those writes land in cached pages. */
void read_ahead_for_writing(int fd, uint32_t size)
{
    long sectors = 0;
    uint64_t window = kiptor_system->read_ahead_query(fd, &sectors) == 0 && sectors > 0
                          ? static_cast<uint64_t>(sectors) * 512
                          : DEFAULT_READ_AHEAD;
    for (uint64_t at = 0; at < size; at += window)
        kiptor_system->fadvise(fd, static_cast<off64_t>(at),
                               static_cast<off64_t>(size - at < window ? size - at : window),
                               POSIX_FADV_WILLNEED);
}

/* Bytes read back per call: a page, fewer calls than blocks of 1 KiB
 * would take (a larger buffer costs the process more memory than it saves
 * time). */
constexpr uint32_t READ_BACK_SIZE = 4096;

/* Offset of the first byte of a[0, n) that differs from expected[0, n), or
 * from zero where expected is NULL; n when none does. Word by word, and
 * without the C library's comparison routines, which would map further
 * pages of it into the process. */
uint32_t first_difference(const unsigned char *a, const unsigned char *expected, uint32_t n)
{
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t got, want = 0;
        memcpy(&got, a + i, 8);
        if (expected != NULL)
            memcpy(&want, expected + i, 8);
        if (got != want)
            break;
    }
    for (; i < n; ++i)
        if (a[i] != (expected != NULL ? expected[i] : 0))
            return i;
    return n;
}

/* The first offset of [at, at + count) whose byte read back is not the one
 * written there: the image, then zeros up to fill_end (the CRC's bytes are
 * covered by the CRC check). at + count when every byte is. */
uint32_t first_unwritten_offset(const unsigned char *block, uint32_t at, uint32_t count,
                                const unsigned char *image, uint32_t len, uint32_t fill_end)
{
    const uint32_t end = at + count;
    uint32_t image_end = end < len ? end : len;
    uint32_t fill_stop = end < fill_end ? end : fill_end;
    if (at < image_end) {
        uint32_t same = first_difference(block, image + at, image_end - at);
        if (same != image_end - at)
            return at + same;
    }
    uint32_t fill_start = at > len ? at : len;
    if (fill_start < fill_stop) {
        uint32_t same = first_difference(block + (fill_start - at), NULL, fill_stop - fill_start);
        if (same != fill_stop - fill_start)
            return fill_start + same;
    }
    return end;
}

/* Devices can lose writes without a word: a loop device over a full file
 * system completes them as done, and flash can fail silently. So the
 * partition is read back from the device itself, its cached pages (clean
 * since the flush) dropped first, and must hold the image, the zero fill
 * and a CRC that seals them. */
int verify_written_partition(int fd, const unsigned char *image, uint32_t len, uint32_t size)
{
    int err = kiptor_system->fadvise(fd, 0, size, POSIX_FADV_DONTNEED);
    if (err != 0) {
        KIPTOR_LOG("Error dropping the cached pages of fd %d: %s", fd, strerror(err));
        return 1;
    }
    if (seek_to_start(fd) != 0)
        return 1;
    unsigned char block[READ_BACK_SIZE];
    uint16_t crc = 0;
    for (uint32_t at = 0; at < size;) {
        uint32_t request = size - at < READ_BACK_SIZE ? size - at : READ_BACK_SIZE;
        ssize_t got = kiptor_system->read(fd, block, request);
        if (got <= 0) {
            KIPTOR_LOG("Error reading back fd %d at offset %u: %s", fd, at,
                       got == 0 ? strerror(ENODATA) : strerror(errno));
            return 1;
        }
        uint32_t count = static_cast<uint32_t>(got);
        uint32_t differs = first_unwritten_offset(block, at, count, image, len, size - CRC_VAL_SIZE);
        if (differs != at + count) {
            KIPTOR_LOG("fd %d reads back other bytes than were written, from offset %u", fd,
                       differs);
            return 1;
        }
        crc = crc16_chain(crc, block, count);
        at += count;
    }
    if (crc != CRC_GOOD_VAL) {
        KIPTOR_LOG("fd %d reads back with a broken CRC: check 0x%x", fd, crc);
        return 1;
    }
    return 0;
}

}  // namespace

void check_write_size_query(int query_result)
{
    lib_assert(query_result == 0, "!ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)", 525,
               "write_validate_nv_backup_file");
}

int write_validate_nv_backup_file(int fd, const unsigned char *buf, uint32_t len)
{
    lib_assert(buf != NULL, "buf != NULL", 519, __func__);
    lib_assert(fd >= 0, "fd >= 0", 520, __func__);
    lib_assert(len != 0, "len != 0", 521, __func__);
    int64_t file_size_in_bytes = 0;
    check_write_size_query(kiptor_system->size_query(fd, &file_size_in_bytes));
    lib_assert(file_size_in_bytes <= VESK_NV_BK_MAX_PARTI_SIZE,
               "file_size_in_bytes <= VESK_NV_BK_MAX_PARTI_SIZE", 527, __func__);
    uint32_t partition_size = static_cast<uint32_t>(file_size_in_bytes);

    /* 64-bit so that an image of 0xFFFFFFFE bytes or more cannot wrap it. */
    uint64_t needed = static_cast<uint64_t>(len) + CRC_VAL_SIZE;
    enum nv_image_size_verdict verdict =
        nv_image_size_check(len, static_cast<uint64_t>(file_size_in_bytes));
    if (verdict == NV_IMAGE_OVER_CRC) {
        KIPTOR_LOG("partition size is little than expected: 0x%llx(e), %u.",
                   (unsigned long long)file_size_in_bytes, (unsigned)needed);
        return 1;
    }
    if (verdict == NV_IMAGE_SHORTER_THAN_HEADER) {
        /* A cut header over a partition destroys its image and leaves none. */
        KIPTOR_LOG("Image size %u is shorter than its %u-byte header: fd %d is not written", len,
                   (unsigned)sizeof(nv_bk_partition_header), fd);
        return 1;
    }
    read_ahead_for_writing(fd, partition_size);
    if (seek_to_start(fd) != 0)
        return 1;
    ssize_t written = write_full(fd, buf, len);
    if (written < 0 || static_cast<uint64_t>(written) != len) {
        KIPTOR_LOG("Error writing %d bytes != 0x%x\n", (int)written, len);
        return 1;
    }
    if (needed < partition_size &&
        nv_add_trailing_zero(fd, partition_size - CRC_VAL_SIZE - len) != 0) {
        KIPTOR_LOG("adding trailing zero error");
        return 1;
    }
    if (gen_crc_in_partition(fd, partition_size) != 0) {
        KIPTOR_LOG("CRC gen error.");
        return 1;
    }
    /* The writes went to the page cache; a device that fails them reports it
     * only when the pages are written back. */
    if (kiptor_system->fsync(fd) != 0) {
        KIPTOR_LOG("Error flushing fd %d to the device, errno=%d: %s", fd, errno, strerror(errno));
        return 1;
    }
    return verify_written_partition(fd, buf, len, partition_size);
}

int nv_add_trailing_zero(int fd, uint32_t size)
{
    lib_assert((size != 0) && (fd >= 0), "(size != 0) && (fd >= 0)", 965, __func__);
    KIPTOR_LOG("enter nv_add_trailing_zero, fd %d, size %u.", fd, size);
    static const unsigned char zeros[CRC_BLOCK_SIZE] = {0};
    while (size != 0) {
        size_t n = size < CRC_BLOCK_SIZE ? size : CRC_BLOCK_SIZE;
        ssize_t written = write_full(fd, zeros, n);
        if (written != (ssize_t)n) {
            KIPTOR_LOG("Write fd %d trailing zero failed! ret: %d, error code %s, write_size:0x%lx",
                       fd, (int)written, strerror(errno), (unsigned long)n);
            return 1;
        }
        size -= static_cast<uint32_t>(n);
    }
    return 0;
}

/* ---- OEM data file ---- */

void oem_data_file_header_bytes(unsigned char out[OEM_DATA_FILE_HEADER_SIZE])
{
    static const uint32_t words[OEM_DATA_FILE_HEADER_SIZE / 4] = {
        1, 3, 0, 0x46800000, SCL_SHARED_EFS_RAM_SIZE, SCL_SHARED_EFS_RAM_SIZE,
        0x46800000 + SCL_SHARED_EFS_RAM_SIZE, 0, 0x46800000 + SCL_SHARED_EFS_RAM_SIZE, 0,
    };
    for (size_t i = 0; i < OEM_DATA_FILE_HEADER_SIZE / 4; ++i)
        for (size_t b = 0; b < 4; ++b)
            out[i * 4 + b] = static_cast<unsigned char>(words[i] >> (8 * b));
}

int read_validate_oem_data_file(int fd, unsigned char **buf)
{
    lib_assert(buf != NULL && fd >= 0, "buf != NULL && fd >= 0", 597,
               "read_validate_oem_data_file");
    struct stat sbuf;
    if (kiptor_system->fstat(fd, &sbuf) != 0) {
        KIPTOR_LOG("Error on fstat of oem data file");
        return 1;
    }
    lib_assert(SCL_SHARED_EFS_RAM_SIZE == sbuf.st_size, "SCL_SHARED_EFS_RAM_SIZE == sbuf.st_size",
               605, "read_validate_oem_data_file");
    unsigned char *data = static_cast<unsigned char *>(malloc(SCL_SHARED_EFS_RAM_SIZE));
    if (data == NULL) {
        KIPTOR_LOG("Memory allocation failure: %s", strerror(errno));
        return 1;
    }
    ssize_t num_bytes = read_full(fd, data, SCL_SHARED_EFS_RAM_SIZE);
    if (num_bytes < 0 || num_bytes != sbuf.st_size) {
        KIPTOR_LOG("Error reading %d bytes < 0x%llx\n", (int)num_bytes,
                   (unsigned long long)sbuf.st_size);
        free(data);
        return 1;
    }
    KIPTOR_LOG("CRC length 0x%lx bytes", (unsigned long)num_bytes);
    uint16_t crc = crc16_region(data, SCL_SHARED_EFS_RAM_SIZE);
    if (crc != CRC_GOOD_VAL) {
        KIPTOR_LOG("Error check CRC 0x%x", crc);
        free(data);
        return 1;
    }
    *buf = data;
    return 0;
}

namespace {

constexpr uint32_t NEXT_POSITION_LIMIT = 0xC0001u;

unsigned header_kind_at(const unsigned char *area, uint32_t position)
{
    return position > OEM_HEADER_LAST_START ? 0 : nv_image_id_of(area + position);
}

}  // namespace

enum nv_image_size_verdict oem_area_image_size_check(uint32_t offset, uint32_t parti_size)
{
    return nv_image_size_check(parti_size, SCL_SHARED_EFS_RAM_SIZE - offset);
}

/* The next position depends on the position alone, so a walk that does not
 * come back to its start and finds nothing ends in a loop. Brent's way of
 * finding one: a position is saved after 1, 2, 4, ... steps, and coming
 * back to the saved position means every position of the loop has been
 * looked at, within a few times the loop's length (headers may overlap,
 * so no header count bounds it). */
int find_image_in_oem_data(const unsigned char *area, unsigned image_id, uint32_t *offset)
{
    const uint32_t start = last_image_offset;
    uint32_t position = start, saved = start, span = 1, steps = 0;
    for (;;) {
        uint32_t next = 0;
        unsigned kind = header_kind_at(area, position);
        if (kind != 0) {
            uint32_t parti_size = nv_image_parti_size(area + position);
            if (kind == image_id) {
                *offset = position;
                if (oem_area_image_size_check(position, parti_size) == NV_IMAGE_OVER_CRC)
                    return OEM_IMAGE_OVERRUNS_AREA;
                last_image_offset = position;
                return 0;
            }
            next = parti_size < NEXT_POSITION_LIMIT ? parti_size : 0;
        }
        if (next == start || next == saved)
            return 1;
        position = next;
        if (++steps == span) {
            saved = position;
            span *= 2;
            steps = 0;
        }
    }
}

void search_oem_area(const unsigned char *area, int results[2], uint32_t offsets[2])
{
    const uint32_t saved_start = last_image_offset;
    last_image_offset = 0;
    for (unsigned i = 0; i < 2; ++i) {
        offsets[i] = 0;
        results[i] = find_image_in_oem_data(area, i + 1, &offsets[i]);
    }
    last_image_offset = saved_start;
}

int oem_area_restores_image(const unsigned char *area, unsigned id, uint32_t *offset)
{
    if (id != NV_IMAGE_ID_STATIC && id != NV_IMAGE_ID_DYNAMIC)
        return 0;
    int results[2];
    uint32_t offsets[2];
    search_oem_area(area, results, offsets);
    *offset = offsets[id - 1];
    return results[id - 1] == 0 &&
           oem_area_image_size_check(*offset, nv_image_parti_size(area + *offset)) == NV_IMAGE_SIZE_VALID;
}

namespace {

/* Where an OEM data file's area may start: m2a's input is the area alone;
 * a2m's output puts a header in front of it. */
const uint32_t OEM_AREA_STARTS[] = {0, OEM_DATA_FILE_HEADER_SIZE};

}  // namespace

const unsigned char *oem_file_restored_image(const unsigned char *file, uint64_t size, unsigned id)
{
    for (uint32_t start : OEM_AREA_STARTS) {
        if (size < start + static_cast<uint64_t>(SCL_SHARED_EFS_RAM_SIZE))
            continue;
        const unsigned char *area = file + start;
        uint32_t offset;
        if (crc16_region(area, SCL_SHARED_EFS_RAM_SIZE) == CRC_GOOD_VAL &&
            oem_area_restores_image(area, id, &offset))
            return area + offset;
    }
    return NULL;
}

int oem_file_holds_image(const unsigned char *file, uint64_t size, unsigned id)
{
    return oem_file_restored_image(file, size, id) != NULL;
}
