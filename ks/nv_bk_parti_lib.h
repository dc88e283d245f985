/* CRC-16 seal, backup partition access and the OEM data file. */
#ifndef KS_NV_BK_PARTI_LIB_H
#define KS_NV_BK_PARTI_LIB_H

#include <stddef.h>
#include <stdint.h>

#define CRC_VAL_SIZE 2u
#define CRC_GOOD_VAL 0xE2F0u
#define CRC_BLOCK_SIZE 1024u
/* Independent lanes of a block's CRC, 4 or 8: 8 suits x86-64 and arm64;
 * 32-bit ARM, with 13 general registers, holds 4 without spilling. */
#ifndef CRC_LANES
#define CRC_LANES 8u
#endif

#define SCL_SHARED_EFS_RAM_SIZE 0xC0000u
#define BOOT_IMAGE_SIZE 0xC0000u
#define OEM_DATA_PACKING_LIMIT (BOOT_IMAGE_SIZE - CRC_VAL_SIZE)
#define OEM_DATA_FILE_HEADER_SIZE 40u
/* What a2m writes: the header, then the area. */
#define OEM_DATA_FILE_SIZE (OEM_DATA_FILE_HEADER_SIZE + SCL_SHARED_EFS_RAM_SIZE)
#define VESK_NV_BK_MAX_PARTI_SIZE 0xFFFFFFFFll

#define NV_IMAGE_ID_STATIC 1u
#define NV_IMAGE_ID_DYNAMIC 2u

/* Header at offset 0 of every image. Inside the OEM data area an image may
 * start at any offset, so the integers are read with the nv_image_* helpers
 * (byte by byte, little-endian) rather than through this record. */
typedef struct nv_bk_partition_header {
    char name[32];
    uint32_t flash_parti_ver;
    int32_t total_nv_item_number;
    uint32_t parti_size;
    uint8_t reserved[16];
} nv_bk_partition_header;

#define NV_HEADER_OFFSET_FLASH_PARTI_VER 32u
#define NV_HEADER_OFFSET_TOTAL_NV_ITEM_NUMBER 36u
#define NV_HEADER_OFFSET_PARTI_SIZE 40u

/* Expected image names by id; ids other than 1 and 2 have none. */
extern const char *const nv_bk_parti_names[3];

/* The last offset of the area at which the image search looks for a header
 * (a whole header must end before 0xBFFFF). */
#define OEM_HEADER_LAST_START (0xBFFFFu - sizeof(nv_bk_partition_header))

/* Offset in the area where the next image search starts. */
extern uint32_t last_image_offset;

/* find_image_in_oem_data result for an image whose header was found but whose
 * parti_size bytes would pass the end of the image space (0xBFFFE): over
 * the area's CRC, by nv_image_size_check. */
#define OEM_IMAGE_OVERRUNS_AREA 2

uint16_t crc16_update(uint16_t crc, const unsigned char *data, uint16_t count);
/* crc16_update from 0 over a memory region, in blocks of at most 1024 bytes. */
uint16_t crc16_region(const unsigned char *data, uint64_t size);
int gen_crc_in_buffer(unsigned char *area, uint32_t size);
int gen_crc_in_partition(int fd, uint32_t size);

uint32_t nv_image_flash_parti_ver(const unsigned char *image);
int32_t nv_image_total_nv_item_number(const unsigned char *image);
uint32_t nv_image_parti_size(const unsigned char *image);
/* The image id whose name the header carries (1 or 2), else 0. Reads up to
 * 14 bytes. */
unsigned nv_image_id_of(const unsigned char *image);
/* What an image of parti_size bytes is in a region of region_size bytes
 * whose last two are the region's CRC: a partition, or the OEM data area
 * from the image's offset on. Valid only when it is at least its own header
 * long and ends before the CRC. A shorter one cuts its header (and the next
 * image packed behind it overwrites the rest, so m2a finds neither); a
 * longer one holds the CRC's bytes, and m2a cannot write it back with the
 * CRC behind it. */
enum nv_image_size_verdict {
    NV_IMAGE_SIZE_VALID,
    NV_IMAGE_SHORTER_THAN_HEADER,
    NV_IMAGE_OVER_CRC,
};
enum nv_image_size_verdict nv_image_size_check(uint32_t parti_size, uint64_t region_size);
int nv_image_size_valid(uint32_t parti_size, uint64_t region_size);

int read_validate_nv_backup_file(int fd, unsigned image_id, unsigned char **buf);
int write_validate_nv_backup_file(int fd, const unsigned char *buf, uint32_t len);
/* The device-size check that write_validate_nv_backup_file makes first
 * (fatal): returns only when query_result, the size query's, is 0. A
 * partition path at which nothing stands has no size (-1): a write there
 * ends the run as it ends for a regular file. */
void check_write_size_query(int query_result);
int nv_add_trailing_zero(int fd, uint32_t size);

void oem_data_file_header_bytes(unsigned char out[OEM_DATA_FILE_HEADER_SIZE]);
int read_validate_oem_data_file(int fd, unsigned char **buf);
int find_image_in_oem_data(const unsigned char *area, unsigned image_id, uint32_t *offset);
/* nv_image_size_check of an image at offset in the area (at most
 * OEM_HEADER_LAST_START, where the search finds headers): its region is the
 * area from there on, with the area's CRC at its end. */
enum nv_image_size_verdict oem_area_image_size_check(uint32_t offset, uint32_t parti_size);

/* The two searches of an m2a run over an area, in its order (id 1, then id
 * 2), from the start a new run has; last_image_offset is left as it was.
 * results[i] and offsets[i] are find_image_in_oem_data's for id i + 1. */
void search_oem_area(const unsigned char *area, int results[2], uint32_t offsets[2]);
/* Whether m2a restores a valid image of id from the area: its searches find
 * it, and its size is valid there (nv_image_size_valid). *offset is where
 * they find it. */
int oem_area_restores_image(const unsigned char *area, unsigned id, uint32_t *offset);
/* Whether an OEM data file holds a sealed area from which m2a restores a
 * valid image of id: the area alone at the file's start (m2a's input), or
 * behind a 40-byte header (a2m's output, whatever that header holds),
 * whatever bytes follow the area. file holds the file's first size bytes
 * (at least its first OEM_DATA_FILE_SIZE, where it has as many). */
int oem_file_holds_image(const unsigned char *file, uint64_t size, unsigned id);
/* The image of id that oem_file_holds_image finds in the file, or NULL. */
const unsigned char *oem_file_restored_image(const unsigned char *file, uint64_t size, unsigned id);

#endif
