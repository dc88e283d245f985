/* kiptor's transfer flows and the options that steer them: the settings,
 * the input file list's entries, the direction. Shared by kiptor and by
 * kiptor-inspect, which runs these flows with nothing written. */
#include "kiptor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiptor_system.h"
#include "nv_bk_parti_lib.h"

#define KIPTOR_SOURCE "ks/kiptor"

#define DEFAULT_DESTINATION "a2m"
#define DEFAULT_OEM_DATA_PATH "/data/oemdata.mbn"

static char destination_buf[KIPTOR_SETTING_SIZE] = DEFAULT_DESTINATION;
static char oem_data_path[KIPTOR_SETTING_SIZE] = DEFAULT_OEM_DATA_PATH;

static const int image_ids[] = {1, 2};

struct kiptor_run_notes *kiptor_run_notes = NULL;

static void note_start(int id)
{
    if (kiptor_run_notes != NULL)
        kiptor_run_notes->current = id;
}

static void note_outcome(int id, enum kiptor_image_outcome outcome, uint32_t offset = 0,
                         uint32_t parti_size = 0)
{
    if (kiptor_run_notes == NULL)
        return;
    struct kiptor_image_note *note = &kiptor_run_notes->images[id - 1];
    note->outcome = outcome;
    note->offset = offset;
    note->parti_size = parti_size;
}

/* ---- transfer flows ---- */

/* Opens like open_file, but a FIFO or other special file cannot hold the
 * open up: the descriptor is then made blocking again, so the checks that
 * follow (device size, file size) refuse such a path as they should. */
static int open_without_waiting(const char *path, int flags)
{
    int fd = open_file(path, flags | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0)
        kiptor_system->set_blocking(fd);
    return fd;
}

static void kiptor_main_assert(unsigned condition, const char *expression, int line)
{
    kiptor_real_assert(condition, expression, KIPTOR_SOURCE, line, "main");
}

static int write_exactly(int fd, const void *data, size_t size)
{
    ssize_t written = write_full(fd, data, size);
    if (written != (ssize_t)size) {
        KIPTOR_LOG("Error writing %d bytes != 0x%lx\n", (int)written, (unsigned long)size);
        return 1;
    }
    return 0;
}

/* Appends the validated image of one partition to the area. Returns 1 when
 * the partition was named and skipped. */
static int pack_partition(int id, unsigned char *oem_data_buf, uint32_t *oem_data_offset)
{
    note_start(id);
    const char *path = find_file_name_by_id(id);
    if (path == NULL) {
        note_outcome(id, KIPTOR_IMAGE_NOT_NAMED);
        return 0;
    }
    int fd = open_without_waiting(path, O_RDONLY);
    if (fd < 0) {
        KIPTOR_LOG("Can't open nv backup file %s!", path);
        note_outcome(id, KIPTOR_IMAGE_SKIPPED);
        return 1;
    }
    unsigned char *image = NULL;
    if (read_validate_nv_backup_file(fd, (unsigned)id, &image) != 0) {
        KIPTOR_LOG("%s is not a valid nv backup file!", path);
        close_file(fd);
        free(image);
        note_outcome(id, KIPTOR_IMAGE_SKIPPED);
        return 1;
    }
    uint32_t expect_size = nv_image_parti_size(image);
    /* *oem_data_offset never passes the limit, so this cannot wrap. */
    kiptor_main_assert(expect_size <= OEM_DATA_PACKING_LIMIT - *oem_data_offset,
                       "oem_data_offset+expect_size <= (BOOT_IMAGE_SIZE - CRC_VAL_SIZE)", 198);
    memcpy(oem_data_buf + *oem_data_offset, image, expect_size);
    note_outcome(id, KIPTOR_IMAGE_MOVED, *oem_data_offset, expect_size);
    *oem_data_offset += expect_size;
    free(image);
    close_file(fd);
    return 0;
}

/* Sets the file's size, saying why it could not. */
static int cut_oem_data_file(int fd, off_t size)
{
    if (kiptor_system->ftruncate(fd, size) == 0)
        return 0;
    KIPTOR_LOG("Error cutting %s to 0x%lx bytes: %s", oem_data_path, (unsigned long)size,
               strerror(errno));
    return 1;
}

/* Whether a file size limit (RLIMIT_FSIZE, soft) is below the file's size,
 * saying so. A write past it fails, and a reservation does not see it when
 * the file is already that long: the previous file would be left half
 * rewritten. So it is refused before the first byte is written. */
static bool over_file_size_limit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= OEM_DATA_FILE_SIZE)
        return false;
    KIPTOR_LOG("Error reserving 0x%lx bytes for %s: %s (the file size limit is 0x%llx bytes)",
               (unsigned long)OEM_DATA_FILE_SIZE, oem_data_path, strerror(EFBIG),
               (unsigned long long)limit.rlim_cur);
    return true;
}

/* Makes room for the whole file before the first old byte is overwritten,
 * so that a full file system leaves the previous file as it was. Where the
 * file system cannot reserve space, the file is emptied first, as it always
 * was. */
static int reserve_oem_data_file(int fd, off_t previous_size)
{
    if (over_file_size_limit())
        return 1;
    if (kiptor_system->fallocate(fd, 0, 0, OEM_DATA_FILE_SIZE) == 0)
        return 0;
    int err = errno;
    if (err == EOPNOTSUPP) {
        KIPTOR_LOG("%s cannot be reserved, writing it in place", oem_data_path);
        return cut_oem_data_file(fd, 0);
    }
    KIPTOR_LOG("Error reserving 0x%lx bytes for %s: %s", (unsigned long)OEM_DATA_FILE_SIZE,
               oem_data_path, strerror(err));
    cut_oem_data_file(fd, previous_size); /* a reservation that failed part-way may have grown it */
    return 1;
}

/* Opens the OEM data file for writing. A new file is made only where
 * nothing stands, never through a link; *created_in then holds a
 * descriptor of the folder this run created it in (else -1), so that a run
 * that fails removes what it created and nothing else. */
static int open_oem_data_file(int *created_in)
{
    /* Non-blocking: a FIFO is refused instead of waiting for a reader
     * forever. Files and block devices are not affected. */
    const int flags = O_RDWR | O_SYNC | O_NONBLOCK | O_NOCTTY;
    *created_in = -1;
    int fd = kiptor_system->open(oem_data_path, flags, 0);
    if (fd < 0 && errno == ENOENT) {
        fd = kiptor_system->create(oem_data_path, flags, 0700, created_in);
        /* The create's own reason (a read-only file system, a folder that
         * may not be written, no room): opening again would only say the
         * file does not exist. A file made meanwhile, or a folder missing,
         * open_file says below. */
        if (fd < 0 && errno != EEXIST && errno != ENOENT) {
            log_open_failure(oem_data_path, errno);
            return -1;
        }
    }
    /* Whatever stood in the way, open_file says it as it always has. */
    return fd >= 0 ? fd : open_file(oem_data_path, flags);
}

/* Removes the OEM data file this run created, open at fd, from the folder
 * open at folder it was created in: never what the path has come to lead
 * to since (another folder swapped in, a link or a file put in its place).
 * The name is the path's last component, as it was created. */
static void remove_created_file(int folder, int fd)
{
    const char *slash = strrchr(oem_data_path, '/');
    const char *name = slash != NULL ? slash + 1 : oem_data_path;
    int removed = kiptor_system->remove_created(folder, name, fd);
    if (removed == 0)
        KIPTOR_LOG("Removed %s, which this run had created", oem_data_path);
    else if (removed == KIPTOR_NOT_THE_FILE)
        KIPTOR_LOG("Left %s alone: it is no longer the file this run had created", oem_data_path);
    else
        KIPTOR_LOG("Could not remove %s, which this run had created: %s", oem_data_path,
                   strerror(errno));
}

/* The image ids named on the command line whose partitions were skipped. */
struct skipped_ids {
    int ids[2];
    int count;
};

/* Whether the OEM data file about to be written holds the one good copy of a
 * skipped partition's image, in either form: then it is kept as it is. Only
 * its first bytes, as far as an a2m output reaches, can hold an area. */
static int keeps_only_copy(int fd, off_t size, const struct skipped_ids *skipped)
{
    if (skipped->count == 0 || size < (off_t)SCL_SHARED_EFS_RAM_SIZE)
        return 0;
    size_t looked_at = size < (off_t)OEM_DATA_FILE_SIZE ? (size_t)size : OEM_DATA_FILE_SIZE;
    unsigned char *file = (unsigned char *)malloc(OEM_DATA_FILE_SIZE);
    if (file == NULL) {
        /* What it holds cannot be told: it is kept. */
        KIPTOR_LOG("Memory allocation failure: %s", strerror(errno));
        return 1;
    }
    ssize_t got = kiptor_system->pread(fd, file, looked_at, 0);
    if (got != (ssize_t)looked_at) {
        /* What it holds cannot be told: it is kept. */
        if (got < 0)
            KIPTOR_LOG("Error reading %s: %s", oem_data_path, strerror(errno));
        else
            KIPTOR_LOG("Error reading %s: 0x%lx of 0x%lx bytes", oem_data_path, (unsigned long)got,
                       (unsigned long)looked_at);
        free(file);
        return 1;
    }
    int kept = 0;
    for (int i = 0; !kept && i < skipped->count; ++i) {
        int id = skipped->ids[i];
        kept = oem_file_holds_image(file, looked_at, (unsigned)id);
        if (kept)
            KIPTOR_LOG("Kept %s as it was: it holds image %d, whose partition %s was skipped, "
                       "and writing it would lose that image",
                       oem_data_path, id, find_file_name_by_id(id));
    }
    free(file);
    return kept;
}

/* Seals the area and writes the OEM data file: header, then area, over the
 * previous content. The file itself is kept (owner, mode, labels). */
static int write_oem_data_file(unsigned char *oem_data_buf, const struct skipped_ids *skipped)
{
    if (gen_crc_in_buffer(oem_data_buf, SCL_SHARED_EFS_RAM_SIZE) != 0) {
        KIPTOR_LOG("CRC gen error.");
        return 1;
    }
    int created_in;
    int fd = open_oem_data_file(&created_in);
    if (fd < 0) {
        KIPTOR_LOG("Can't open oem data file %s!", oem_data_path);
        return 1;
    }
    struct stat st;
    int result = 1;
    if (kiptor_system->fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        KIPTOR_LOG("%s is not a regular file: the OEM data file is not written there", oem_data_path);
    } else if (!keeps_only_copy(fd, st.st_size, skipped)) {
        unsigned char header[OEM_DATA_FILE_HEADER_SIZE];
        oem_data_file_header_bytes(header);
        result = reserve_oem_data_file(fd, st.st_size) != 0 ||
                 write_exactly(fd, header, sizeof(header)) != 0 ||
                 write_exactly(fd, oem_data_buf, SCL_SHARED_EFS_RAM_SIZE) != 0 ||
                 cut_oem_data_file(fd, OEM_DATA_FILE_SIZE) != 0;
    }
    if (result != 0 && created_in >= 0)
        remove_created_file(created_in, fd);
    close_file(fd);
    if (created_in >= 0)
        close_file(created_in);
    return result;
}

/* The images packed into the area, and where. */
struct packed_images {
    int ids[2];
    uint32_t offsets[2];
    int count;
};

/* Whether m2a's own searches find every packed image where it was packed,
 * as a valid image: an area they cannot restore is never written. */
static int m2a_restores_packed(const unsigned char *oem_data_buf, const struct packed_images *packed)
{
    for (int i = 0; i < packed->count; ++i) {
        uint32_t found = 0;
        if (!oem_area_restores_image(oem_data_buf, (unsigned)packed->ids[i], &found) ||
            found != packed->offsets[i]) {
            KIPTOR_LOG("Image %d packed at offset %u is not found there by m2a: %s is not written",
                       packed->ids[i], packed->offsets[i], oem_data_path);
            return 0;
        }
    }
    return 1;
}

int kiptor_pack_to_oem_data(void)
{
    unsigned char *oem_data_buf = (unsigned char *)malloc(SCL_SHARED_EFS_RAM_SIZE);
    kiptor_main_assert(oem_data_buf != NULL, "oem_data_buf != NULL", 169);
    memset(oem_data_buf, 0, SCL_SHARED_EFS_RAM_SIZE);
    uint32_t oem_data_offset = 0;
    struct skipped_ids skipped = {{0, 0}, 0};
    struct packed_images packed = {{0, 0}, {0, 0}, 0};

    for (int id : image_ids) {
        uint32_t at = oem_data_offset;
        if (pack_partition(id, oem_data_buf, &oem_data_offset) != 0) {
            skipped.ids[skipped.count++] = id;
        } else if (oem_data_offset != at) {
            packed.ids[packed.count] = id;
            packed.offsets[packed.count++] = at;
        }
    }
    note_start(0);

    if (oem_data_offset == 0)
        KIPTOR_LOG("None of backup partitions.");
    int result = m2a_restores_packed(oem_data_buf, &packed)
                     ? write_oem_data_file(oem_data_buf, &skipped)
                     : 1;
    free(oem_data_buf);
    return result;
}

static void log_image_header(const unsigned char *image_h)
{
    KIPTOR_LOG("image_h, name %s", (const char *)image_h);
    KIPTOR_LOG("image_h, flash_parti_ver 0x%08x", nv_image_flash_parti_ver(image_h));
    KIPTOR_LOG("image_h, total_nv_item_number %d", nv_image_total_nv_item_number(image_h));
    KIPTOR_LOG("image_h, parti_size %u", nv_image_parti_size(image_h));
}

/* Writes the image of one id from the area back to its partition. */
static void unpack_image(int id, const unsigned char *oem_data_buf)
{
    note_start(id);
    uint32_t oem_data_offset = 0;
    int found = find_image_in_oem_data(oem_data_buf, (unsigned)id, &oem_data_offset);
    if (found == OEM_IMAGE_OVERRUNS_AREA) {
        KIPTOR_LOG("image %d at offset %u overruns the oem data area, skipped", id,
                   oem_data_offset);
        note_outcome(id, KIPTOR_IMAGE_SKIPPED, oem_data_offset,
                     nv_image_parti_size(oem_data_buf + oem_data_offset));
        return;
    }
    if (found != 0) {
        note_outcome(id, KIPTOR_IMAGE_NOT_IN_FILE);
        return;
    }
    KIPTOR_LOG("find image %d, offset %u", id, oem_data_offset);
    kiptor_main_assert(oem_data_offset < SCL_SHARED_EFS_RAM_SIZE,
                       "oem_data_offset < SCL_SHARED_EFS_RAM_SIZE", 268);
    const unsigned char *image_h = oem_data_buf + oem_data_offset;
    log_image_header(image_h);
    uint32_t parti_size = nv_image_parti_size(image_h);
    /* A cut header written over a partition would destroy the image it
     * holds and leave none. A parti_size of 0 still ends the run at the
     * write's own check. */
    if (parti_size != 0 &&
        oem_area_image_size_check(oem_data_offset, parti_size) == NV_IMAGE_SHORTER_THAN_HEADER) {
        KIPTOR_LOG("image %d at offset %u is shorter than its %u-byte header, skipped", id,
                   oem_data_offset, (unsigned)sizeof(nv_bk_partition_header));
        note_outcome(id, KIPTOR_IMAGE_SKIPPED, oem_data_offset, parti_size);
        return;
    }

    const char *path = find_file_name_by_id(id);
    if (path == NULL) {
        note_outcome(id, KIPTOR_IMAGE_NOT_NAMED, oem_data_offset, parti_size);
        return;
    }
    /* Never created nor emptied: what is not a block device fails the
     * device-size check with its content as it was, and where nothing
     * stands the run ends at that check all the same, so that its status
     * tells the image was restored nowhere. An empty name is no path:
     * open_file refuses it, and the image is skipped. */
    int fd = open_without_waiting(path, O_RDWR);
    if (fd < 0) {
        bool nothing_there = errno == ENOENT && path[0] != '\0';
        KIPTOR_LOG("Can't open nv backup file %s!", path);
        if (nothing_there)
            check_write_size_query(-1);
        note_outcome(id, KIPTOR_IMAGE_SKIPPED, oem_data_offset, parti_size);
        return;
    }
    KIPTOR_LOG("write nv backup file, fd:%d, offset:%u, size %u", fd, oem_data_offset, parti_size);
    int result = write_validate_nv_backup_file(fd, image_h, parti_size);
    kiptor_system->close(fd);
    if (result == 0)
        KIPTOR_LOG("writing file %s is successful.", path);
    else
        KIPTOR_LOG("Error on write nv backup file %s", path);
    note_outcome(id, result == 0 ? KIPTOR_IMAGE_MOVED : KIPTOR_IMAGE_SKIPPED, oem_data_offset,
                 parti_size);
}

int kiptor_unpack_from_oem_data(void)
{
    int fd = open_without_waiting(oem_data_path, O_RDONLY);
    if (fd < 0) {
        KIPTOR_LOG("Can't open oem data file %s!", oem_data_path);
        return 1;
    }
    unsigned char *oem_data_buf = NULL;
    if (read_validate_oem_data_file(fd, &oem_data_buf) != 0) {
        KIPTOR_LOG("%s is not a valid nv backup file!", oem_data_path);
        return 1;
    }
    close_file(fd);
    for (int id : image_ids)
        unpack_image(id, oem_data_buf);
    free(oem_data_buf);
    return 0;
}

/* ---- settings and options ---- */

static int copy_setting(char *setting, const char *value, const char *option)
{
    if (strlcpy(setting, value, KIPTOR_SETTING_SIZE) >= KIPTOR_SETTING_SIZE) {
        KIPTOR_LOG("String was truncated while copying: %s", option);
        return 1;
    }
    return 0;
}

const struct option kiptor_long_options[KIPTOR_OPTION_COUNT + 1] = {
    {"destination", required_argument, NULL, 'd'},
    {"backup", required_argument, NULL, 'b'},
    {"oemdata", required_argument, NULL, 'o'},
    {"erase", required_argument, NULL, 'e'},
    {NULL, 0, NULL, 0},
};

int kiptor_selected_flow(void)
{
    if (strcmp(destination_buf, "a2m") == 0 || strcmp(destination_buf, "A2M") == 0)
        return KIPTOR_FLOW_A2M;
    if (strcmp(destination_buf, "m2a") == 0 || strcmp(destination_buf, "M2A") == 0)
        return KIPTOR_FLOW_M2A;
    return KIPTOR_FLOW_NONE;
}

int kiptor_run_flow(int flow)
{
    if (flow == KIPTOR_FLOW_A2M)
        return kiptor_pack_to_oem_data();
    if (flow == KIPTOR_FLOW_M2A)
        return kiptor_unpack_from_oem_data();
    return 0;
}

void kiptor_default_settings(void)
{
    strlcpy(destination_buf, DEFAULT_DESTINATION, sizeof(destination_buf));
    strlcpy(oem_data_path, DEFAULT_OEM_DATA_PATH, sizeof(oem_data_path));
}

const char *kiptor_destination(void)
{
    return destination_buf;
}

const char *kiptor_oem_data_path(void)
{
    return oem_data_path;
}

int kiptor_take_option(int option, const char *value)
{
    switch (option) {
    case 'd':
        return copy_setting(destination_buf, value, "--destination");
    case 'o':
        return copy_setting(oem_data_path, value, "--oemdata");
    case 'b':
    case 'e':
        if (kiptor_push_input_to_file_list(value) != 0) {
            KIPTOR_LOG("Failed to add file to file list");
            return 1;
        }
        return 0;
    default:
        KIPTOR_LOG("Unrecognized option");
        return 1;
    }
}

