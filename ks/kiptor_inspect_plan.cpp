/* What kiptor would do with a command line: both transfer flows worked out
 * step by step as kiptor takes them, over the partitions the input file
 * list names and the OEM data file, which are only read; and whether each
 * partition holds the image the file holds. */
#include "kiptor_inspect.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiptor.h"

/* kiptor handles nothing larger; each input is held whole in memory. */
#define INSPECT_MAX_INPUT 0xFFFFFFFFull

namespace {

// This works the same way as in kiptor-inspect's main. The whole input is held in memory, up to 4
// GiB. At least one byte is allocated, so NULL means only a failure. Short reads continue at the
// next offset, and EINTR is retried.
const char *read_whole(int fd, inspect_input *in)
{
    if (in->size > INSPECT_MAX_INPUT)
        return "is larger than any partition kiptor handles (4 GiB)";
    in->data = static_cast<unsigned char *>(malloc(in->size != 0 ? in->size : 1));
    if (in->data == NULL)
        return strerror(errno);
    for (uint64_t done = 0; done < in->size;) {
        ssize_t got = pread(fd, in->data + done, in->size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0 ? "ended before its size" : strerror(errno);
        done += static_cast<uint64_t>(got);
    }
    return NULL;
}

/* The size of what fd reads, or a reason why it is not an input. */
const char *input_size(int fd, inspect_input *in)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return strerror(errno);
    // The mode is stored before any refusal, so the planners can tell a directory or another
    // non-regular path even when error is set.
    in->mode = st.st_mode;
    if (S_ISDIR(st.st_mode))
        return "is a directory";
    if (S_ISFIFO(st.st_mode))
        return "is a FIFO, not a file or a block device";
    in->block_device = S_ISBLK(st.st_mode);
    if (!in->block_device && !S_ISREG(st.st_mode))
        return "is neither a regular file nor a block device";
    if (!in->block_device) {
        in->size = static_cast<uint64_t>(st.st_size);
        return NULL;
    }
    if (ioctl(fd, BLKGETSIZE64, &in->size) != 0)
        return strerror(errno);
    return NULL;
}

}  // namespace

const char *inspect_load(const char *path, inspect_input *in)
{
    // Zeroing first makes an open_errno of 0 mean the open succeeded. error is set for an open
    // failure and for any later size or read failure, so callers test open_errno and error
    // separately.
    memset(in, 0, sizeof(*in));
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        in->open_errno = errno;
        in->error = strerror(errno);
        return in->error;
    }
    in->error = input_size(fd, in);
    if (in->error == NULL)
        in->error = read_whole(fd, in);
    close(fd);
    return in->error;
}

void inspect_unload(inspect_input *in)
{
    // free(NULL) does nothing, so this works on an input that was never loaded; clearing data lets
    // it be called twice.
    free(in->data);
    in->data = NULL;
}

namespace {

// Indexed by image id, 1 or 2.
const char *const image_names[] = {"", "image 1", "image 2"};

void set_text(char *text, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Output is cut to INSPECT_TEXT_SIZE bytes, NUL included, so every text passed in must have at
// least that size.
void set_text(char *text, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, INSPECT_TEXT_SIZE, format, ap);
    va_end(ap);
}

// A fatal check ends the whole flow. The image is marked as stopping it, the status becomes 1 and
// the result names the image. Callers then mark the later images as not reached.
void stop_run(plan_flow *flow, plan_image *image, const char *check, const char *why)
{
    image->outcome = PLAN_STOPS;
    set_text(image->reason, "fatal check \"%s\": %s", check, why);
    flow->status = 1;
    set_text(flow->result, "stops at image %u, status 1", image->id);
}

bool flow_stopped(const plan_flow *flow)
{
    return flow->status != 0;
}

/* The reason kiptor's open_file gives for a path it cannot open. */
const char *open_reason(const char *path, const inspect_input *in)
{
    // An empty path gets kiptor's own "File not found" text; any other path gets the text of the
    // errno from the failed open here.
    return path[0] == '\0' ? "File not found" : strerror(in->open_errno);
}

/* ---- a2m ---- */

bool folder_exists(const char *path)
{
    // dirname may modify its argument, so it works on a copy; for "/data/oem.bin" it checks
    // "/data". A failed strdup counts as no folder.
    char *copy = strdup(path);
    struct stat st;
    bool exists = copy != NULL && stat(dirname(copy), &st) == 0 && S_ISDIR(st.st_mode);
    free(copy);
    return exists;
}


/* One partition as a2m reads and packs it, in a2m's order of checks. */
void pack_partition(plan_flow *flow, plan_image *image, const inspect_input *in, uint32_t *offset)
{
    // The checks follow a2m's order, so the first one that fails decides the outcome. An open
    // failure, a read error, a bad CRC or a header of another image skips just this partition. A
    // non-block device, a region too short for the header, or a parti_size past the data or past
    // the packing limit stops the run.
    if (in->open_errno != 0) {
        image->outcome = PLAN_SKIPPED;
        set_text(image->reason, "Can't open nv backup file: %s", open_reason(image->path, in));
        return;
    }
    if (!in->block_device)
        return stop_run(flow, image, "!ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)",
                        "not a block device");
    if (in->error != NULL) {
        image->outcome = PLAN_SKIPPED;
        set_text(image->reason, "Error reading: %s", in->error);
        return;
    }
    // The CRC is tested before the header size, so a short partition with a bad CRC is skipped
    // rather than stopping the run.
    uint16_t check = crc16_region(in->data, in->size);
    if (check != CRC_GOOD_VAL) {
        image->outcome = PLAN_SKIPPED;
        set_text(image->reason, "Error check CRC 0x%x (not a valid nv backup file)", check);
        return;
    }
    if (in->size < sizeof(nv_bk_partition_header))
        return stop_run(flow, image, "(unsigned long)num_bytes >= sizeof(nv_bk_partition_header)",
                        "fewer than 60 bytes");
    if (nv_image_id_of(in->data) != image->id) {
        image->outcome = PLAN_SKIPPED;
        set_text(image->reason, "Partition name missmatch! (not a valid nv backup file)");
        return;
    }
    image->parti_size = nv_image_parti_size(in->data);
    if (image->parti_size > in->size)
        return stop_run(flow, image, "(unsigned long)num_bytes >= image_h_p->parti_size",
                        "parti_size beyond the partition");
    // The limit test is written as a subtraction so that offset plus parti_size cannot wrap in 32
    // bits; offset stays within the limit because only images that fit advance it. With offset 700
    // and parti_size 400 the message says the image would end at 1100, and it adds that the image
    // fits alone when 400 by itself is within the limit.
    if (image->parti_size > OEM_DATA_PACKING_LIMIT - *offset) {
        char why[INSPECT_TEXT_SIZE];
        snprintf(why, sizeof(why), "the image would end at %llu, past %u%s",
                 (unsigned long long)*offset + image->parti_size, OEM_DATA_PACKING_LIMIT,
                 *offset != 0 && image->parti_size <= OEM_DATA_PACKING_LIMIT
                     ? " (it fits alone, not behind image 1)"
                     : "");
        return stop_run(flow, image, "oem_data_offset+expect_size <= (BOOT_IMAGE_SIZE - CRC_VAL_SIZE)",
                        why);
    }
    // offset is shared by both calls, so image 2 is packed right behind image 1's parti_size
    // bytes.
    image->outcome = PLAN_MOVED;
    image->offset = *offset;
    *offset += image->parti_size;
    // Such an image is still packed; the note records that m2a's header search will not find it.
    if (image->parti_size < sizeof(nv_bk_partition_header))
        set_text(image->reason, "shorter than its header: m2a cannot find it in the area");
}

/* The id of an image whose one good copy the OEM data file holds while a2m
 * skipped its partition, or 0: kiptor then keeps the file as it is. */
unsigned kept_for(const plan_flow *flow, const inspect_input *oem)
{
    // A skipped image counts only when the OEM data file is a readable regular file that already
    // holds that image; the first such image in id order is returned.
    for (const plan_image &image : flow->images)
        if (image.outcome == PLAN_SKIPPED && S_ISREG(oem->mode) && oem->error == NULL &&
            oem_file_holds_image(oem->data, oem->size, image.id))
            return image.id;
    return 0;
}

/* What a2m does with the OEM data file once the area is packed. */
void write_file_result(plan_flow *flow, const char *path, const inspect_input *oem, uint32_t packed)
{
    // The suffix marks a run in which no bytes were packed.
    const char *none = packed == 0 ? "; None of backup partitions." : "";
    struct stat st;
    // The status starts at 1, and only the branches that write or create the file clear it. The
    // tests follow the order in which kiptor opens the path: an empty path, a link planted by
    // another user, an existing path (a directory, a non-regular file, a file to keep, otherwise
    // written in place), a dangling link, a missing file in an existing folder, and last any other
    // stat error.
    flow->status = 1;
    if (path[0] == '\0') {
        set_text(flow->result, "Can't open oem data file: File not found, status 1");
    } else if (kiptor_untrusted_link(path)) {
        set_text(flow->result, "Can't open oem data file: %s: not followed, status 1",
                 strerror(EACCES));
    } else if (stat(path, &st) == 0) {
        unsigned kept = kept_for(flow, oem);
        if (S_ISDIR(st.st_mode)) {
            set_text(flow->result, "Can't open oem data file: %s, status 1", strerror(EISDIR));
        } else if (!S_ISREG(st.st_mode)) {
            set_text(flow->result, "is not a regular file: the OEM data file is not written there, "
                                   "status 1");
        } else if (kept != 0) {
            set_text(flow->result, "keeps the OEM data file as it is: it holds image %u, whose "
                                   "partition was skipped, status 1", kept);
        } else {
            flow->status = 0;
            set_text(flow->result, "writes the OEM data file in place, status 0%s", none);
        }
    } else if (errno == ENOENT && lstat(path, &st) == 0) {
        set_text(flow->result, "Can't open oem data file: %s (a link to nothing, which kiptor does "
                               "not create through), status 1", strerror(ENOENT));
    } else if (errno == ENOENT && folder_exists(path)) {
        flow->status = 0;
        set_text(flow->result, "creates the OEM data file, status 0%s", none);
    } else {
        set_text(flow->result, "Can't open oem data file: %s, status 1", strerror(errno));
    }
}

void plan_a2m(plan_flow *flow, const inspect_input *parts, const char *oem_data_path,
              const inspect_input *oem)
{
    // The packing offset runs across both images in id order; an unnamed image neither stops it
    // nor shifts it.
    uint32_t offset = 0;
    for (unsigned i = 0; i < 2; ++i) {
        plan_image *image = &flow->images[i];
        if (image->path == NULL)
            image->outcome = PLAN_NOT_NAMED;
        else if (flow_stopped(flow))
            image->outcome = PLAN_NOT_REACHED;
        else
            pack_partition(flow, image, &parts[i], &offset);
    }
    // After a fatal check the OEM data file is left alone, and the stop message remains the flow's
    // result.
    if (!flow_stopped(flow))
        write_file_result(flow, oem_data_path, oem, offset);
}

/* ---- m2a ---- */

/* One found image as m2a writes it back: opened read-write, never created
 * nor emptied, then write_validate's checks in their order. */
void restore_image(plan_flow *flow, plan_image *image, const inspect_input *in)
{
    // m2a opens the partition read-write, and that fails with EISDIR on a directory even though
    // the read-only load here succeeded. A directory is therefore skipped, like a path that cannot
    // be opened.
    if (in->open_errno != 0 || S_ISDIR(in->mode)) {
        image->outcome = PLAN_SKIPPED;
        set_text(image->reason, "Can't open nv backup file: %s",
                 S_ISDIR(in->mode) ? strerror(EISDIR) : open_reason(image->path, in));
        return;
    }
    // The checks follow write_validate's order. An empty image stops the run, then a non-block
    // device, then a device over VESK_NV_BK_MAX_PARTI_SIZE; a device that is too small only skips
    // the image.
    if (image->parti_size == 0)
        return stop_run(flow, image, "len != 0", "parti_size 0");
    if (!in->block_device)
        return stop_run(flow, image, "!ioctl(fd, BLKGETSIZE64, &file_size_in_bytes)",
                        "not a block device, left as it is");
    if (in->size > VESK_NV_BK_MAX_PARTI_SIZE)
        return stop_run(flow, image, "file_size_in_bytes <= VESK_NV_BK_MAX_PARTI_SIZE",
                        "a partition over 0xFFFFFFFF bytes");
    // The partition must hold the image plus its two-byte CRC, so a parti_size of 0x1000 needs at
    // least 0x1002 bytes. The 64-bit addition keeps a parti_size near 0xFFFFFFFF from wrapping.
    if (in->size < image->parti_size + 2ull) {
        image->outcome = PLAN_SKIPPED;
        set_text(image->reason, "partition size is little than expected: 0x%llx(e), %u.",
                 (unsigned long long)in->size, image->parti_size + 2u);
        return;
    }
    image->outcome = PLAN_MOVED;
    // The image is still restored; the note records that a later a2m run would refuse the
    // partition.
    if (image->parti_size < sizeof(nv_bk_partition_header))
        set_text(image->reason, "shorter than its header: a2m refuses the partition then "
                                "(Partition name missmatch!)");
}

/* Whether the OEM data file is m2a input; sets the run's end if not. */
bool area_readable(plan_flow *flow, const inspect_input *oem, const inspect_report *report)
{
    // Only the first failing test sets the result: a file that cannot be opened, then one that is
    // not exactly SCL_SHARED_EFS_RAM_SIZE bytes, then a broken CRC. The status is 0 on entry
    // because inspect_plan_make zeroes the plan.
    if (oem->open_errno != 0) {
        flow->status = 1;
        set_text(flow->result, "Can't open oem data file: %s, status 1", strerror(oem->open_errno));
    } else if (oem->error != NULL || !S_ISREG(oem->mode) || oem->size != SCL_SHARED_EFS_RAM_SIZE) {
        /* kiptor takes the file's size from fstat: 0 for all but a regular file */
        flow->status = 1;
        // An a2m output carries a header before the area and so has the wrong size for m2a; the
        // message points to --extract-area.
        set_text(flow->result, "stops at fatal check \"SCL_SHARED_EFS_RAM_SIZE == sbuf.st_size\": "
                               "%llu bytes%s, status 1",
                 (unsigned long long)(oem->error != NULL || !S_ISREG(oem->mode) ? 0 : oem->size),
                 report->kind == INSPECT_OEM_A2M_OUTPUT
                     ? ", an a2m output: m2a reads its area alone (--extract-area)"
                     : "");
    } else if (!report->crc_intact) {
        flow->status = 1;
        set_text(flow->result, "Error check CRC: not a valid nv backup file, status 1");
    }
    return flow->status == 0;
}

void plan_m2a(plan_flow *flow, const inspect_input *parts, const inspect_input *oem,
              const inspect_report *report)
{
    // When the file cannot be read, both images are marked not reached before any search result is
    // looked at.
    bool readable = area_readable(flow, oem, report);
    for (unsigned i = 0; i < 2; ++i) {
        plan_image *image = &flow->images[i];
        const inspect_search &search = report->searches[i];
        if (!readable || flow_stopped(flow)) {
            image->outcome = PLAN_NOT_REACHED;
            continue;
        }
        // A result of 1 means the search found no header of this id in the area.
        if (search.result == 1) {
            image->outcome = PLAN_NOT_IN_FILE;
            continue;
        }
        // The offset and parti_size are copied before the outcome is chosen, so skipped and
        // unnamed images still report where the file holds them.
        image->offset = search.offset;
        image->parti_size = search.header.parti_size;
        if (search.result == OEM_IMAGE_OVERRUNS_AREA) {
            image->outcome = PLAN_SKIPPED;
            set_text(image->reason, "overruns the oem data area, skipped");
        } else if (image->path == NULL) {
            image->outcome = PLAN_NOT_NAMED;
        } else {
            restore_image(flow, image, &parts[i]);
        }
    }
    // The success text is set only when no check stopped the run; otherwise stop_run or
    // area_readable has already set the result.
    if (readable && !flow_stopped(flow))
        set_text(flow->result, "writes the partitions, status 0");
}

/* ---- in step ---- */

void compare_image(plan_step *step, const inspect_input *part, const unsigned char *area,
                   const inspect_report *report)
{
    // step->id is 1 or 2, and it picks the matching search.
    const inspect_search &search = report->searches[step->id - 1];
    // The partition is checked first and then the file, so the reason names the first side that
    // cannot take part. No comparison is made unless both sides hold image step->id.
    if (part->error != NULL) {
        set_text(step->reason, "the partition cannot be read: %s", part->error);
        return;
    }
    if (part->size < sizeof(nv_bk_partition_header) || nv_image_id_of(part->data) != step->id) {
        set_text(step->reason, "the partition holds no header of image %u", step->id);
        return;
    }
    if (area == NULL) {
        set_text(step->reason, "the OEM data file cannot be read as an OEM data file");
        return;
    }
    if (search.result != 0) {
        set_text(step->reason, "the OEM data file holds no image %u that m2a restores", step->id);
        return;
    }
    uint32_t mine = nv_image_parti_size(part->data);
    uint32_t theirs = search.header.parti_size;
    // theirs needs no such test, because a search result of 0 means the image lies inside the
    // area.
    if (mine > part->size) {
        set_text(step->reason, "the partition's parti_size reaches beyond it");
        return;
    }
    step->compared = 1;
    // Bytes are compared up to the shorter image. The images count as the same only if no byte
    // differs and the sizes match. With mine 100 and theirs 120 and the first 100 bytes equal,
    // same is false and first_difference is 100.
    uint32_t common = mine < theirs ? mine : theirs;
    const unsigned char *file_image = area + search.offset;
    uint32_t at = 0;
    while (at < common && part->data[at] == file_image[at])
        ++at;
    step->same = at == common && mine == theirs;
    step->first_difference = at;
}

/* kiptor does not follow a link that another user planted: to it such a
 * path cannot be opened. */
const char *load_as_kiptor_opens(const char *path, inspect_input *in)
{
    // A planted link is recorded as an open failure with EACCES, so the planners report it the way
    // kiptor would.
    if (!kiptor_untrusted_link(path))
        return inspect_load(path, in);
    memset(in, 0, sizeof(*in));
    in->open_errno = EACCES;
    in->error = strerror(EACCES);
    return in->error;
}

// Returns the start of the area in either OEM form, skipping an a2m output's header. It returns
// NULL when the file could not be read or is a partition.
const unsigned char *area_of(const inspect_input *oem, const inspect_report *report)
{
    if (oem->error != NULL || report->kind == INSPECT_PARTITION)
        return NULL;
    return oem->data + (report->kind == INSPECT_OEM_A2M_OUTPUT ? OEM_DATA_FILE_HEADER_SIZE : 0);
}

}  // namespace

void inspect_plan_make(const char *oem_data_path, int a2m, int m2a, inspect_plan *plan)
{
    // Zeroing sets every outcome to the enum's first value (not named), every status to 0 and
    // every text to empty, and the planners build on these starting values.
    memset(plan, 0, sizeof(*plan));
    plan->oem_data_path = oem_data_path;
    plan->a2m.asked = a2m;
    plan->m2a.asked = m2a;

    inspect_input parts[2], oem;
    for (unsigned i = 0; i < 2; ++i) {
        unsigned id = i + 1;
        // Paths come from the global input file list, so kiptor_init_input_file_list and the
        // pushes must come first. An id never pushed leaves its image unnamed and its input
        // zeroed.
        const char *path = find_file_name_by_id(static_cast<int>(id));
        plan->a2m.images[i].id = plan->m2a.images[i].id = plan->steps[i].id = id;
        plan->a2m.images[i].path = plan->m2a.images[i].path = plan->steps[i].path = path;
        memset(&parts[i], 0, sizeof(parts[i]));
        if (path != NULL)
            load_as_kiptor_opens(path, &parts[i]);
    }
    inspect_report report;
    // The report stays zeroed when the OEM data file cannot be loaded.
    memset(&report, 0, sizeof(report));
    if (load_as_kiptor_opens(oem_data_path, &oem) == NULL)
        inspect_bytes(oem.data, oem.size, oem.block_device, &report);

    if (a2m)
        plan_a2m(&plan->a2m, parts, oem_data_path, &oem);
    if (m2a)
        plan_m2a(&plan->m2a, parts, &oem, &report);
    // Only steps that were actually compared can make the plan differ; a step that was not
    // compared leaves ok as it is.
    bool differs = false;
    for (unsigned i = 0; i < 2; ++i) {
        if (plan->steps[i].path == NULL)
            continue;
        compare_image(&plan->steps[i], &parts[i], area_of(&oem, &report), &report);
        differs = differs || (plan->steps[i].compared && !plan->steps[i].same);
    }
    plan_flow *const flows[] = {&plan->a2m, &plan->m2a};
    for (plan_flow *flow : flows) {
        // A flow is complete when it ends with status 0 and no image was skipped, stopped the run,
        // or was named but not reached. Images that are not in the file or not named do not count
        // against it.
        flow->complete = flow->status == 0;
        for (const plan_image &image : flow->images)
            if (image.outcome == PLAN_SKIPPED || image.outcome == PLAN_STOPS ||
                (image.outcome == PLAN_NOT_REACHED && image.path != NULL))
                flow->complete = 0;
    }
    // A flow that was not asked for does not affect ok.
    plan->ok = !differs && (!a2m || plan->a2m.complete) && (!m2a || plan->m2a.complete);
    // The inputs are freed here; the plan keeps only the paths from the list and its own texts.
    for (inspect_input &part : parts)
        inspect_unload(&part);
    inspect_unload(&oem);
}

/* ---- output ---- */

namespace {

/* By enum plan_outcome, for each flow. */
const char *const a2m_outcomes[] = {"not named", "not in the file", "packed", "skipped", "stops the run", "not reached"};
// Each of these tables is indexed by enum plan_outcome, so their entries must stay in the enum's
// order.
const char *const m2a_outcomes[] = {"not named (only reported)", "not in the file", "restored", "skipped", "stops the run", "not reached"};
const char *const outcome_json[] = {"not_named", "not_in_file", "moved", "skipped", "stops", "not_reached"};

void print_flow_text(FILE *out, const char *name, const char *const *outcomes, const plan_flow *flow)
{
    fprintf(out, "kiptor -d %s: %s\n", name, flow->result);
    for (const plan_image &image : flow->images) {
        fprintf(out, "  %s", image_names[image.id]);
        if (image.path != NULL) {
            fputs(" (", out);
            inspect_print_text_string(out, image.path);
            fputc(')', out);
        }
        fprintf(out, ": %s", outcomes[image.outcome]);
        // Offset and parti_size are shown for a moved image. They are also shown for an unnamed or
        // skipped one when m2a's search filled them in; a2m never sets them for those outcomes.
        if (image.outcome == PLAN_MOVED || (image.outcome == PLAN_NOT_NAMED && image.parti_size != 0) ||
            (image.outcome == PLAN_SKIPPED && image.parti_size != 0))
            fprintf(out, ", offset %u, parti_size %u", image.offset, image.parti_size);
        if (image.reason[0] != '\0')
            fprintf(out, ": %s", image.reason);
        fputc('\n', out);
    }
}

void print_flow_json(FILE *out, const char *name, const plan_flow *flow)
{
    // Each flow is written as a member following oem_data_path, hence the leading comma; a flow
    // that was not asked for is written as null.
    fprintf(out, ", \"%s\": ", name);
    if (!flow->asked) {
        fputs("null", out);
        return;
    }
    fprintf(out, "{\"status\": %d, \"complete\": %s, \"result\": ", flow->status,
            inspect_json_boolean(flow->complete));
    inspect_print_json_string(out, flow->result);
    fputs(", \"images\": [", out);
    for (unsigned i = 0; i < 2; ++i) {
        const plan_image &image = flow->images[i];
        fprintf(out, "%s{\"id\": %u, ", i ? ", " : "", image.id);
        if (image.path != NULL)
            inspect_print_json_path(out, "path", image.path);
        else
            fputs("\"path\": null", out);
        fprintf(out, ", \"outcome\": \"%s\", \"offset\": %u, \"parti_size\": %u, \"reason\": ",
                outcome_json[image.outcome], image.offset, image.parti_size);
        inspect_print_json_string(out, image.reason);
        fputc('}', out);
    }
    fputs("]}", out);
}

}  // namespace

void inspect_plan_print_text(FILE *out, const inspect_plan *plan)
{
    fputs("OEM data file ", out);
    inspect_print_text_string(out, plan->oem_data_path);
    fputc('\n', out);
    if (plan->a2m.asked)
        print_flow_text(out, "a2m", a2m_outcomes, &plan->a2m);
    if (plan->m2a.asked)
        print_flow_text(out, "m2a", m2a_outcomes, &plan->m2a);
    // Steps without a path were never set up and are left out.
    for (const plan_step &step : plan->steps) {
        if (step.path == NULL)
            continue;
        fprintf(out, "%s: ", image_names[step.id]);
        inspect_print_text_string(out, step.path);
        if (!step.compared)
            fprintf(out, " not compared: %s\n", step.reason);
        else if (step.same)
            fputs(" holds the image the OEM data file holds\n", out);
        else
            fprintf(out, " DIFFERS from the OEM data file's image from byte %u on\n",
                    step.first_difference);
    }
    fprintf(out, "%s\n", plan->ok ? "in step, and kiptor moves every named image"
                                  : "NOT in step, or kiptor would not move every named image");
}

void inspect_plan_print_json(FILE *out, const inspect_plan *plan)
{
    fputs("{\"plan\": {", out);
    inspect_print_json_path(out, "oem_data_path", plan->oem_data_path);
    print_flow_json(out, "a2m", &plan->a2m);
    print_flow_json(out, "m2a", &plan->m2a);
    fputs(", \"in_step\": [", out);
    bool first = true;
    // Unnamed steps are left out, so the first flag, not the index, decides whether a separator is
    // needed.
    for (const plan_step &step : plan->steps) {
        if (step.path == NULL)
            continue;
        fprintf(out, "%s{\"id\": %u, ", first ? "" : ", ", step.id);
        first = false;
        inspect_print_json_path(out, "path", step.path);
        fprintf(out, ", \"compared\": %s, \"same\": %s, \"first_difference\": ",
                inspect_json_boolean(step.compared), inspect_json_boolean(step.same));
        // first_difference is a number only for a compared step that differs, and null otherwise.
        if (step.compared && !step.same)
            fprintf(out, "%u", step.first_difference);
        else
            fputs("null", out);
        fputs(", \"reason\": ", out);
        inspect_print_json_string(out, step.reason);
        fputc('}', out);
    }
    fprintf(out, "]}, \"intact\": %s}", inspect_json_boolean(plan->ok));
}
