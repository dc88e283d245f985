/* kiptor-inspect: what a backup partition or an OEM data file holds, and
 * whether kiptor can move it, read with the partition library's own CRC,
 * header readers and image search; and what kiptor itself would do with a
 * command line's partitions and OEM data file. */
#ifndef KS_KIPTOR_INSPECT_H
#define KS_KIPTOR_INSPECT_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "nv_bk_parti_lib.h"

#define INSPECT_NAME_SIZE 32u
#define INSPECT_MAX_UNREACHED 64u
#define INSPECT_MAX_PROBLEMS 6u
#define INSPECT_TEXT_SIZE 1024u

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

    /* why kiptor cannot move it, in kiptor's own terms */
    unsigned problem_count;
    char problems[INSPECT_MAX_PROBLEMS][INSPECT_TEXT_SIZE];
    int intact; /* no problem */
};

/* Reads size bytes of data: an OEM data file when the size is one of its
 * two forms (and not a block device), else a backup partition. */
void inspect_bytes(const unsigned char *data, uint64_t size, int block_device,
                   struct inspect_report *report);

void inspect_print_text(FILE *out, const char *path, const struct inspect_report *report);
/* One JSON object, without a trailing newline. */
void inspect_print_json(FILE *out, const char *path, const struct inspect_report *report);

/* Texts from outside (paths, header names) as they are printed. Valid UTF-8
 * is kept as it is, but for control characters (C0, DEL and C1). In JSON, a
 * quoted string: '"', '\' and control characters escaped (\u00NN), every
 * byte that is not part of valid UTF-8 replaced by U+FFFD. In the text
 * report, unquoted: '\' doubled, each byte of a control character and each
 * byte that is not part of valid UTF-8 as \xNN. */
void inspect_print_json_string(FILE *out, const char *text);
void inspect_print_text_string(FILE *out, const char *text);
/* JSON's true or false. */
const char *inspect_json_boolean(int value);
/* "key": path, and "key_hex": its bytes in hex when it is not valid UTF-8,
 * each behind ", ". */
void inspect_print_json_path(FILE *out, const char *key, const char *path);

/* One input read whole: a block device or a regular file. */
struct inspect_input {
    unsigned char *data;
    uint64_t size;
    int block_device;
    unsigned mode;     /* st_mode, when it could be opened */
    uint64_t st_size;  /* st_size, as fstat gives it for every kind */
    const char *error; /* why it is not an input, or NULL */
};

/* Opens path without waiting (a FIFO is refused, never read) and reads it
 * whole. Returns in->error. */
const char *inspect_load(const char *path, struct inspect_input *in);
void inspect_unload(struct inspect_input *in);

/* ---- kiptor's flows run with nothing written ---- */

#define DRY_RUN_LOG_SIZE 8192u
/* The largest regular file a dry run holds, whole, in memory: of an OEM data
 * file kiptor reads no more than 0xC0028 bytes, and writes no more. */
#define DRY_RUN_MAX_FILE (64ull << 20)

#include "kiptor.h"

struct dry_run_result {
    int status;        /* kiptor's exit status, or 128 + the signal that ended it */
    char fatal[INSPECT_TEXT_SIZE]; /* the fatal check that ended it, or empty */
    struct kiptor_run_notes notes;
    /* kiptor's log records, one a line: [0] outside the images, [id] while
     * handling image id */
    char log[3][DRY_RUN_LOG_SIZE];
    int created; /* it created the OEM data file */
    int wrote;   /* it wrote something */
    int removed; /* it removed what it had created */
    /* it reserved the OEM data file on a file system that may not reserve
     * space: there kiptor writes it in place, which a write tells only */
    int reservation_unknown;
    /* a reservation the counted room holds, which ext4 may still refuse
     * for the blocks it takes besides the file's own */
    int room_unknown;
    /* it changed a regular file larger than a dry run holds (no kiptor
     * partition is that large): what follows is not known */
    int too_large;
};

/* A file served from memory in place of a path: kiptor reads it (and
 * writes it, in memory) as it would the file or device at path. */
struct dry_virtual_file {
    const char *path;
    const unsigned char *data; /* NULL: zeros */
    uint64_t size;
    mode_t mode; /* S_IFREG or S_IFBLK */
};

/* Settings and entries for the run in place of kiptor's own, with the
 * files it serves from memory. */
struct dry_run_setup {
    const char *entries[2]; /* "id:path", or NULL */
    const char *oem_data_path;
    const struct dry_virtual_file *files;
    unsigned file_count;
};

/* Runs kiptor's flow (KIPTOR_FLOW_A2M or _M2A) in a child process, over
 * kiptor's settings and input file list (setup NULL) or those of setup,
 * reading the inputs only. A new result, which the caller frees, or NULL
 * when no child could be run (errno says why). */
struct dry_run_result *dry_run_flow(int flow, const struct dry_run_setup *setup);

/* kiptor's log records from a dry run's log: the last `last` of them (0:
 * all) less the final `drop`, joined with "; ". */
void dry_run_records(char *text, size_t size, const char *log, unsigned last, unsigned drop);

/* ---- what kiptor would do with a command line ---- */

enum plan_outcome {
    PLAN_NOT_NAMED,   /* no -b/-e entry for the id, whatever the run did (m2a: found
                       * when parti_size is set, only reported) */
    PLAN_NOT_IN_FILE, /* m2a: the search does not find the image */
    PLAN_MOVED,       /* packed into the area, or written back to the partition */
    PLAN_SKIPPED,     /* kiptor logs why and goes on with the next id */
    PLAN_STOPS,       /* the run ends here, status 1 */
    PLAN_NOT_REACHED, /* named, and the run ended before this id */
};

struct plan_image {
    unsigned id;
    const char *path; /* the first entry's for the id, or NULL */
    enum plan_outcome outcome;
    char reason[INSPECT_TEXT_SIZE];
    uint32_t offset; /* a2m: where it is packed; m2a: where it was found */
    uint32_t parti_size;
};

struct plan_flow {
    int asked;
    int status;   /* kiptor's exit status */
    int complete; /* status 0, and every named image moved */
    char result[INSPECT_TEXT_SIZE];
    char untold[INSPECT_TEXT_SIZE]; /* what only a write can tell, or empty */
    struct plan_image images[2];
};

/* Whether a named partition's image is the one in the OEM data file. */
struct plan_step {
    unsigned id;
    const char *path;
    int compared;
    int same;
    uint32_t first_difference; /* offset into the image */
    char reason[INSPECT_TEXT_SIZE];
};

struct inspect_plan {
    const char *oem_data_path;
    struct plan_flow a2m, m2a;
    struct plan_step steps[2];
    int ok; /* every asked flow complete and every named partition holding the file's image */
};

/* Works out both flows (as asked) for the input file list's entries and the
 * OEM data file, reading them only. */
void inspect_plan_make(const char *oem_data_path, int a2m, int m2a, struct inspect_plan *plan);
void inspect_plan_print_text(FILE *out, const struct inspect_plan *plan);
/* {"plan": ..., "intact": bool}, without a trailing newline. */
void inspect_plan_print_json(FILE *out, const struct inspect_plan *plan);

/* ---- command line ---- */

#define INSPECT_HELP (-1)

struct inspect_options {
    int json;
    const char *extract_to;
    int force;
    int plan;     /* kiptor's own options were given */
    int destination_given;
    int a2m, m2a; /* the flows to work out */
    const char *oem_data_path;
    char **paths;
    int path_count;
};

/* Reads the command line. The -b/-e entries go into kiptor's input file
 * list, which must exist. 0, INSPECT_HELP, or 2 for a usage error. */
int inspect_parse_options(int argc, char **argv, struct inspect_options *options);

#endif
