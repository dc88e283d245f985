/* kiptor-inspect PATH...: reports what each backup partition (a device or a
 * dump) or OEM data file holds and whether it is intact. Reads only; the
 * one file it may write is the --extract-area output. */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiptor_inspect.h"

// Exit statuses as usage() states them; an input that is damaged or unreadable, or a failed
// extraction, gives 1.
#define EXIT_INTACT 0
#define EXIT_DAMAGED 1
#define EXIT_USAGE 2

/* kiptor handles nothing larger; each input is held whole in memory. */
#define INSPECT_MAX_INPUT 0xFFFFFFFFull

namespace {

// One input held whole in memory; main owns data and frees it after each path.
struct input {
    unsigned char *data;
    uint64_t size;
    int block_device;
};

void usage(FILE *out)
{
    fputs("usage: kiptor-inspect [--json] [--extract-area OUT [--force]] PATH...\n"
          "  PATH             a backup partition (block device or a dump of one) or an OEM data\n"
          "                   file (an a2m output or the area alone)\n"
          "  --json           the same facts as one JSON document\n"
          "  --extract-area OUT  write the area of the one a2m output given, as m2a input\n"
          "  --force          let --extract-area replace an existing OUT\n"
          "exit status: 0 every input intact, 1 any damaged or unreadable, 2 usage\n",
          out);
}

/* The size of what fd reads, or a reason why it is not an input. */
const char *input_size(int fd, uint64_t *size, int *block_device)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return strerror(errno);
    // A directory and a FIFO are refused with their own reasons before the general check below.
    if (S_ISDIR(st.st_mode))
        return "is a directory";
    if (S_ISFIFO(st.st_mode))
        return "is a FIFO, not a file or a block device";
    *block_device = S_ISBLK(st.st_mode);
    if (!*block_device && !S_ISREG(st.st_mode))
        return "is neither a regular file nor a block device";
    // A regular file's size comes from fstat, while a block device's size is asked for with
    // BLKGETSIZE64.
    if (!*block_device) {
        *size = static_cast<uint64_t>(st.st_size);
        return NULL;
    }
    if (ioctl(fd, BLKGETSIZE64, size) != 0)
        return strerror(errno);
    return NULL;
}

const char *read_whole(int fd, input *in)
{
    if (in->size > INSPECT_MAX_INPUT)
        return "is larger than any partition kiptor handles (4 GiB)";
    // At least one byte is allocated so that an empty input still gets a non-NULL pointer, and
    // NULL means only an allocation failure.
    in->data = static_cast<unsigned char *>(malloc(in->size != 0 ? in->size : 1));
    if (in->data == NULL)
        return strerror(errno);
    // pread may return fewer bytes than asked, so the loop continues at the next offset and
    // retries on EINTR. A return of 0 means the input ended before the size measured earlier.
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

/* Opens without waiting (a FIFO is refused, never read) and reads it all. */
const char *load(const char *path, input *in)
{
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer; input_size then refuses it, so
    // it is never read.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    const char *reason = input_size(fd, &in->size, &in->block_device);
    if (reason == NULL)
        reason = read_whole(fd, in);
    // The descriptor is closed on every path. in->data may be set even when a reason is returned,
    // and main frees it either way.
    close(fd);
    return reason;
}

int write_all(int fd, const unsigned char *data, size_t size)
{
    // Loops over short writes and retries on EINTR; a write of 0 bytes counts as failure, so the
    // loop cannot spin.
    while (size != 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

/* Writes the area of an intact a2m output to out, created new unless force. */
int extract_area(const input *in, const inspect_report *report, const char *out, int force)
{
    // Only an a2m output whose header matched and whose area CRC is intact is extracted.
    if (report->kind != INSPECT_OEM_A2M_OUTPUT || !report->header_matches) {
        fprintf(stderr, "kiptor-inspect: not an a2m output: nothing extracted\n");
        return EXIT_DAMAGED;
    }
    if (!report->crc_intact) {
        fprintf(stderr, "kiptor-inspect: the area's CRC is broken: nothing extracted\n");
        return EXIT_DAMAGED;
    }
    // Without --force, O_EXCL refuses an existing OUT with EEXIST, which the message points at;
    // with --force, OUT is truncated and rewritten.
    int fd = open(out, O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL), 0644);
    if (fd < 0) {
        fprintf(stderr, "kiptor-inspect: %s: %s%s\n", out, strerror(errno),
                errno == EEXIST ? " (--force replaces it)" : "");
        return EXIT_DAMAGED;
    }
    // An a2m output is the header followed by the area, so the area starts
    // OEM_DATA_FILE_HEADER_SIZE bytes in and is SCL_SHARED_EFS_RAM_SIZE bytes long.
    int failed = write_all(fd, in->data + OEM_DATA_FILE_HEADER_SIZE, SCL_SHARED_EFS_RAM_SIZE) != 0 ||
                 fsync(fd) != 0;
    // errno is saved before close so that a write or fsync error is the one reported; a close
    // error counts only when everything before it succeeded.
    int err = errno;
    if (close(fd) != 0 && !failed) {
        failed = 1;
        err = errno;
    }
    if (failed) {
        // A partly written OUT is removed so that no short area is left behind as m2a input; with
        // --force the file it replaced is gone too.
        unlink(out);
        fprintf(stderr, "kiptor-inspect: %s: %s: nothing extracted\n", out, strerror(err));
        return EXIT_DAMAGED;
    }
    return EXIT_INTACT;
}

void report_unreadable(const char *path, const char *reason, int json)
{
    fprintf(stderr, "kiptor-inspect: %s: %s\n", path, reason);
    if (!json)
        return;
    // In JSON mode an unreadable input still takes its place in the inputs array, as an object
    // with intact set to false.
    fputs("{\"path\": ", stdout);
    inspect_print_json_string(stdout, path);
    fputs(", \"kind\": \"unreadable\", \"intact\": false, \"error\": ", stdout);
    inspect_print_json_string(stdout, reason);
    fputc('}', stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    static const struct option long_options[] = {
        {"json", no_argument, NULL, 'j'},
        {"extract-area", required_argument, NULL, 'x'},
        {"force", no_argument, NULL, 'f'},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    int json = 0, force = 0, option;
    const char *extract_to = NULL;
    // The empty short-option string means only the long options are accepted; any other dash
    // argument is a usage error.
    while ((option = getopt_long(argc, argv, "", long_options, NULL)) != -1) {
        switch (option) {
        case 'j':
            json = 1;
            break;
        case 'x':
            extract_to = optarg;
            break;
        case 'f':
            force = 1;
            break;
        case 'h':
            usage(stdout);
            return EXIT_INTACT;
        default:
            usage(stderr);
            return EXIT_USAGE;
        }
    }
    int inputs = argc - optind;
    // --extract-area takes exactly one input, --force is allowed only with it, and at least one
    // path is required.
    if (inputs == 0 || (extract_to != NULL && inputs != 1) || (force && extract_to == NULL)) {
        usage(stderr);
        return EXIT_USAGE;
    }

    int status = EXIT_INTACT;
    if (json)
        fputs("{\"inputs\": [", stdout);
    for (int i = optind; i < argc; ++i) {
        // Separators go only between array elements, so the document stays valid JSON whichever
        // inputs fail.
        if (json && i > optind)
            fputs(", ", stdout);
        input in = {NULL, 0, 0};
        inspect_report report;
        const char *reason = load(argv[i], &in);
        if (reason != NULL) {
            report_unreadable(argv[i], reason, json);
            status = EXIT_DAMAGED;
        } else {
            inspect_bytes(in.data, in.size, in.block_device, &report);
            if (json)
                inspect_print_json(stdout, argv[i], &report);
            else
                inspect_print_text(stdout, argv[i], &report);
            if (!report.intact)
                status = EXIT_DAMAGED;
            // Extraction runs after the report is printed and uses the same bytes and report. A
            // failed extraction sets the status to 1 even for an intact input.
            if (extract_to != NULL && extract_area(&in, &report, extract_to, force) != EXIT_INTACT)
                status = EXIT_DAMAGED;
        }
        free(in.data);
    }
    if (json)
        printf("], \"intact\": %s}\n", status == EXIT_INTACT ? "true" : "false");
    return status;
}
