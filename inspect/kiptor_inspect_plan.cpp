/* What kiptor would do with a command line: both transfer flows worked out
 * step by step as kiptor takes them, over the partitions the input file
 * list names and the OEM data file, which are only read; and whether each
 * partition holds the image the file holds. */
#include "kiptor_inspect.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiptor.h"
#include "kiptor_system.h"

/* kiptor handles nothing larger; each input is held whole in memory. */
#define INSPECT_MAX_INPUT 0xFFFFFFFFull

namespace {

/* A regular file of more than most_of_a_file bytes is read only as far as
 * kiptor reads an OEM data file: in->size tells how far, in->st_size its
 * size. */
const char *read_whole(int fd, inspect_input *in, uint64_t most_of_a_file)
{
    if (in->size > INSPECT_MAX_INPUT)
        return "is larger than any partition kiptor handles (4 GiB)";
    if (!in->block_device && in->size > most_of_a_file)
        in->size = OEM_DATA_FILE_SIZE;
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
    in->mode = st.st_mode;
    in->st_size = static_cast<uint64_t>(st.st_size);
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

namespace {

/* Reads what fd, the open of path (-1: it failed), holds: a regular file
 * of at most most_of_a_file bytes. */
const char *load_open(int fd, inspect_input *in, uint64_t most_of_a_file)
{
    if (fd < 0) {
        in->error = strerror(errno);
        return in->error;
    }
    in->error = input_size(fd, in);
    if (in->error == NULL)
        in->error = read_whole(fd, in, most_of_a_file);
    close(fd);
    return in->error;
}

}  // namespace

const char *inspect_load(const char *path, inspect_input *in)
{
    memset(in, 0, sizeof(*in));
    return load_open(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC), in, INSPECT_MAX_INPUT);
}

void inspect_unload(inspect_input *in)
{
    free(in->data);
    in->data = NULL;
}

namespace {

const char *const image_names[] = {"", "image 1", "image 2"};

void set_text(char *text, const char *format, ...) __attribute__((format(printf, 2, 3)));

void set_text(char *text, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, INSPECT_TEXT_SIZE, format, ap);
    va_end(ap);
}

#define UNTOLD_WRITES "whether a device fails the writes it takes"
#define UNTOLD_RESERVATION                                                                         \
    "whether the OEM data file's file system reserves space: where it cannot, kiptor empties the " \
    "file and writes it in place, and a file system that fills up meanwhile leaves it torn"
#define UNTOLD_HOW " (the system tells that only when it writes)"

#define UNTOLD_ROOM                                                                                \
    "whether ext4 has room for the blocks a reservation takes besides the file's own (its extent " \
    "tree where free space is scattered, whole clusters where they are larger than blocks)"

/* What only a write tells, each thing the run met, joined; empty when
 * none. */
void set_untold(plan_flow *flow, const dry_run_result *run)
{
    const char *things[3];
    unsigned count = 0;
    if (run->status == 0 && run->wrote)
        things[count++] = UNTOLD_WRITES;
    if (run->reservation_unknown)
        things[count++] = UNTOLD_RESERVATION;
    if (run->room_unknown)
        things[count++] = UNTOLD_ROOM;
    /* the three together are well within the text's size */
    size_t used = 0;
    flow->untold[0] = '\0';
    for (unsigned i = 0; i < count; ++i)
        used += snprintf(flow->untold + used, INSPECT_TEXT_SIZE - used, "%s%s", i != 0 ? "; " : "",
                         things[i]);
    if (count != 0)
        snprintf(flow->untold + used, INSPECT_TEXT_SIZE - used, "%s", UNTOLD_HOW);
}

const enum plan_outcome outcome_of_note[] = {PLAN_NOT_REACHED, PLAN_NOT_NAMED, PLAN_NOT_IN_FILE,
                                             PLAN_MOVED, PLAN_SKIPPED};

/* How the run ended, when it did not reach its end. */
void failed_result(plan_flow *flow, const dry_run_result *run, const inspect_input *oem,
                   const inspect_report *report)
{
    if (run->status > 1) {
        set_text(flow->result, "kiptor ends by signal %d", run->status - 128);
        return;
    }
    if (run->fatal[0] != '\0' && run->notes.current != 0) {
        set_text(flow->result, "stops at image %d, status 1", run->notes.current);
        return;
    }
    char why[INSPECT_TEXT_SIZE];
    if (run->fatal[0] == '\0') {
        dry_run_records(why, sizeof(why), run->log[0], 1, 0);
        set_text(flow->result, "%s, status 1", why);
        return;
    }
    /* kiptor takes the OEM data file's size from fstat (0 for a device or
     * a FIFO, the folder's own size for a folder) */
    bool regular = oem->error == NULL && S_ISREG(oem->mode);
    set_text(flow->result, "stops at fatal check \"%s\": %llu bytes%s, status 1", run->fatal,
             (unsigned long long)oem->st_size,
             regular && report->kind == INSPECT_OEM_A2M_OUTPUT
                 ? ", an a2m output: m2a reads its area alone (--extract-area)"
                 : "");
}

/* One flow as kiptor runs it, with nothing written. */
void plan_flow_run(plan_flow *flow, int which, const inspect_input *oem, const inspect_report *report)
{
    dry_run_result *run = dry_run_flow(which, NULL);
    if (run == NULL || run->too_large) {
        flow->status = 1;
        if (run == NULL)
            set_text(flow->result, "could not be worked out: %s", strerror(errno));
        else
            set_text(flow->result, "could not be worked out: the OEM data file, of %llu bytes, "
                     "is larger than a dry run holds", (unsigned long long)oem->st_size);
        for (plan_image &image : flow->images)
            image.outcome = image.path == NULL ? PLAN_NOT_NAMED : PLAN_NOT_REACHED;
        free(run);
        return;
    }
    bool fatal = run->fatal[0] != '\0';
    flow->status = run->status == 0 ? 0 : 1;
    for (unsigned i = 0; i < 2; ++i) {
        plan_image *image = &flow->images[i];
        const kiptor_image_note &note = run->notes.images[i];
        /* an id without an entry is not named, whether or not the run got
         * to it */
        image->outcome = image->path == NULL ? PLAN_NOT_NAMED : outcome_of_note[note.outcome];
        image->offset = note.offset;
        image->parti_size = note.parti_size;
        if (fatal && run->notes.current == static_cast<int>(image->id)) {
            image->outcome = PLAN_STOPS;
            char lines[INSPECT_TEXT_SIZE];
            /* less the fatal check's own record */
            dry_run_records(lines, sizeof(lines), run->log[image->id], 0, 1);
            set_text(image->reason, "fatal check \"%s\": %s", run->fatal,
                     lines[0] != '\0' ? lines : "the run ends here");
        } else if (image->outcome == PLAN_SKIPPED) {
            dry_run_records(image->reason, sizeof(image->reason), run->log[image->id], 0, 0);
        }
    }
    set_untold(flow, run);
    if (run->status != 0)
        failed_result(flow, run, oem, report);
    else if (which == KIPTOR_FLOW_M2A)
        set_text(flow->result, "writes the partitions, status 0");
    else {
        char said[INSPECT_TEXT_SIZE];
        dry_run_records(said, sizeof(said), run->log[0], 0, 0);
        set_text(flow->result, "%s the OEM data file%s, status 0%s%s",
                 run->created ? "creates" : "writes", run->created ? "" : " in place",
                 said[0] != '\0' ? "; " : "", said);
    }
    free(run);
}

/* ---- in step ---- */

/* oem: the OEM data file as read, NULL where it cannot be read or is no
 * regular file. */
void compare_image(plan_step *step, const inspect_input *part, const inspect_input *oem)
{
    if (part->error != NULL) {
        set_text(step->reason, "the partition cannot be read: %s", part->error);
        return;
    }
    if (part->size < sizeof(nv_bk_partition_header) || nv_image_id_of(part->data) != step->id) {
        set_text(step->reason, "the partition holds no header of image %u", step->id);
        return;
    }
    if (!part->block_device && part->size < part->st_size) {
        set_text(step->reason, "the partition cannot be read: is larger than a dry run holds (64 MiB)");
        return;
    }
    /* What kiptor's own read of the partition refuses holds no image. */
    if (crc16_region(part->data, part->size) != CRC_GOOD_VAL) {
        set_text(step->reason, "the partition's CRC is broken");
        return;
    }
    uint32_t mine = nv_image_parti_size(part->data);
    if (!nv_image_size_valid(mine, part->size)) {
        set_text(step->reason, "the partition's parti_size %u is not that of a valid image", mine);
        return;
    }
    if (oem == NULL) {
        set_text(step->reason, "the OEM data file cannot be read as an OEM data file");
        return;
    }
    /* The image m2a restores from the file's sealed area: none where the
     * seal is broken, since m2a refuses such a file. */
    const unsigned char *file_image = oem_file_restored_image(oem->data, oem->size, step->id);
    if (file_image == NULL) {
        set_text(step->reason, "the OEM data file holds no image %u that m2a restores", step->id);
        return;
    }
    uint32_t theirs = nv_image_parti_size(file_image);
    step->compared = 1;
    uint32_t common = mine < theirs ? mine : theirs;
    uint32_t at = 0;
    while (at < common && part->data[at] == file_image[at])
        ++at;
    step->same = at == common && mine == theirs;
    step->first_difference = at;
}

/* The path walked as kiptor walks it: a link that another user planted
 * is not followed, and to kiptor such a path cannot be opened. */
const char *load_as_kiptor_opens(const char *path, inspect_input *in)
{
    memset(in, 0, sizeof(*in));
    return load_open(kiptor_real_system.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0), in,
                     DRY_RUN_MAX_FILE);
}

/* Only a regular file can be kiptor's OEM data file; what it holds, in any
 * form and with any bytes after it, is for oem_file_restored_image to say. */
const inspect_input *oem_file_of(const inspect_input *oem)
{
    return oem->error != NULL || !S_ISREG(oem->mode) ? NULL : oem;
}

}  // namespace

void inspect_plan_make(const char *oem_data_path, int a2m, int m2a, inspect_plan *plan)
{
    memset(plan, 0, sizeof(*plan));
    plan->oem_data_path = oem_data_path;
    plan->a2m.asked = a2m;
    plan->m2a.asked = m2a;

    inspect_input parts[2], oem;
    for (unsigned i = 0; i < 2; ++i) {
        unsigned id = i + 1;
        const char *path = find_file_name_by_id(static_cast<int>(id));
        plan->a2m.images[i].id = plan->m2a.images[i].id = plan->steps[i].id = id;
        plan->a2m.images[i].path = plan->m2a.images[i].path = plan->steps[i].path = path;
        memset(&parts[i], 0, sizeof(parts[i]));
        if (path != NULL)
            load_as_kiptor_opens(path, &parts[i]);
    }
    inspect_report report;
    memset(&report, 0, sizeof(report));
    report.kind = INSPECT_PARTITION; /* of neither form, until read whole */
    /* of a larger file, only what kiptor reads of it: no whole form */
    if (load_as_kiptor_opens(oem_data_path, &oem) == NULL && (oem.block_device || oem.size == oem.st_size))
        inspect_bytes(oem.data, oem.size, oem.block_device, &report);

    if (a2m)
        plan_flow_run(&plan->a2m, KIPTOR_FLOW_A2M, &oem, &report);
    if (m2a)
        plan_flow_run(&plan->m2a, KIPTOR_FLOW_M2A, &oem, &report);
    /* A named partition is in step only when it holds the very image the
     * file holds: one that lacks it (blank, another image, unreadable, or a
     * file without it) is not, whatever the flows do. */
    bool out_of_step = false;
    for (unsigned i = 0; i < 2; ++i) {
        if (plan->steps[i].path == NULL)
            continue;
        compare_image(&plan->steps[i], &parts[i], oem_file_of(&oem));
        out_of_step = out_of_step || !plan->steps[i].same;
    }
    plan_flow *const flows[] = {&plan->a2m, &plan->m2a};
    for (plan_flow *flow : flows) {
        flow->complete = flow->status == 0;
        for (const plan_image &image : flow->images)
            if (image.outcome == PLAN_SKIPPED || image.outcome == PLAN_STOPS ||
                image.outcome == PLAN_NOT_REACHED)
                flow->complete = 0;
    }
    plan->ok = !out_of_step && (!a2m || plan->a2m.complete) && (!m2a || plan->m2a.complete);
    for (inspect_input &part : parts)
        inspect_unload(&part);
    inspect_unload(&oem);
}

/* ---- output ---- */

namespace {

/* By enum plan_outcome, for each flow. */
const char *const a2m_outcomes[] = {"not named", "not in the file", "packed", "skipped", "stops the run", "not reached"};
const char *const m2a_outcomes[] = {"not named", "not in the file", "restored", "skipped", "stops the run", "not reached"};
const char *const outcome_json[] = {"not_named", "not_in_file", "moved", "skipped", "stops", "not_reached"};

void print_flow_text(FILE *out, const char *name, const char *const *outcomes, const plan_flow *flow)
{
    fprintf(out, "kiptor -d %s: ", name);
    inspect_print_text_string(out, flow->result); /* kiptor's records name paths */
    fputc('\n', out);
    if (flow->untold[0] != '\0')
        fprintf(out, "  not known without writing: %s\n", flow->untold);
    for (const plan_image &image : flow->images) {
        fprintf(out, "  %s", image_names[image.id]);
        if (image.path != NULL) {
            fputs(" (", out);
            inspect_print_text_string(out, image.path);
            fputc(')', out);
        }
        fprintf(out, ": %s", outcomes[image.outcome]);
        bool found_unnamed = image.outcome == PLAN_NOT_NAMED && image.parti_size != 0; /* m2a */
        if (found_unnamed)
            fputs(" (only reported)", out);
        if (image.outcome == PLAN_MOVED || found_unnamed ||
            (image.outcome == PLAN_SKIPPED && image.parti_size != 0))
            fprintf(out, ", offset %u, parti_size %u", image.offset, image.parti_size);
        if (image.reason[0] != '\0') {
            fputs(": ", out);
            inspect_print_text_string(out, image.reason);
        }
        fputc('\n', out);
    }
}

void print_flow_json(FILE *out, const char *name, const plan_flow *flow)
{
    fprintf(out, ", \"%s\": ", name);
    if (!flow->asked) {
        fputs("null", out);
        return;
    }
    fprintf(out, "{\"status\": %d, \"complete\": %s, \"result\": ", flow->status,
            inspect_json_boolean(flow->complete));
    inspect_print_json_string(out, flow->result);
    fputs(", \"unknown\": ", out);
    if (flow->untold[0] != '\0')
        inspect_print_json_string(out, flow->untold);
    else
        fputs("null", out);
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
    for (const plan_step &step : plan->steps) {
        if (step.path == NULL)
            continue;
        fprintf(out, "%s{\"id\": %u, ", first ? "" : ", ", step.id);
        first = false;
        inspect_print_json_path(out, "path", step.path);
        fprintf(out, ", \"compared\": %s, \"same\": %s, \"first_difference\": ",
                inspect_json_boolean(step.compared), inspect_json_boolean(step.same));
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
