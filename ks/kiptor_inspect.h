/* kiptor-inspect: what a backup partition or an OEM data file holds, and
 * whether it is intact, read with the partition library's own CRC, header
 * readers and image search. */
#ifndef KS_KIPTOR_INSPECT_H
#define KS_KIPTOR_INSPECT_H

#include <stdint.h>
#include <stdio.h>

#include "nv_bk_parti_lib.h"

#define INSPECT_NAME_SIZE 32u
#define INSPECT_MAX_UNREACHED 64u

enum inspect_kind {
    INSPECT_OEM_A2M_OUTPUT, /* 40-byte header, then the area */
    INSPECT_OEM_AREA,       /* the area alone, as m2a reads it */
    INSPECT_PARTITION,      /* a backup partition, or a dump of one */
};

/* A header's fields; the name as far as its NUL, within its 32 bytes. */
struct inspect_header {
    char name[INSPECT_NAME_SIZE + 1];
    uint32_t flash_parti_ver;
    int32_t total_nv_item_number;
    uint32_t parti_size;
};

/* One image search of m2a: 0 found, 1 not found, OEM_IMAGE_OVERRUNS_AREA
 * found but reaching past the image space (m2a skips it). */
struct inspect_search {
    unsigned id;
    int result;
    uint32_t offset;
    struct inspect_header header;
};

struct inspect_report {
    enum inspect_kind kind;
    uint64_t size;
    int block_device;
    /* a regular file of neither OEM data file size */
    int not_oem_size;

    /* the region's seal: its last two bytes against the CRC of the rest */
    int has_crc;
    uint16_t crc_stored;
    uint16_t crc_computed;
    int crc_intact;

    /* OEM data file */
    int header_matches; /* a2m output */
    struct inspect_search searches[2];
    uint32_t unreached[INSPECT_MAX_UNREACHED]; /* header offsets the searches do not find */
    unsigned unreached_count;                  /* all of them; the first 64 are listed */

    /* backup partition */
    int has_header;
    struct inspect_header header;
    unsigned image_id; /* 1 or 2 when the name is an image's, else 0 */
    int parti_size_fits;
    int zero_fill_clean; /* bytes from parti_size to the CRC are zero */

    int intact;
};

/* Reads size bytes of data: an OEM data file when the size is one of its
 * two forms (and not a block device), else a backup partition. */
void inspect_bytes(const unsigned char *data, uint64_t size, int block_device,
                   struct inspect_report *report);

void inspect_print_text(FILE *out, const char *path, const struct inspect_report *report);
/* One JSON object, without a trailing newline. */
void inspect_print_json(FILE *out, const char *path, const struct inspect_report *report);
/* A JSON string, quoted and escaped. */
void inspect_print_json_string(FILE *out, const char *text);

#endif
