/* kiptor-inspect PATH...: reports what each backup partition (a device or a
 * dump) or OEM data file holds and whether kiptor can move it.
 * kiptor-inspect with kiptor's own options (-b, -e, -o, -d): what kiptor
 * would do with them, and whether the partitions and the file are in step.
 * Reads only; the one file it may write is the --extract-area output. */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kiptor.h"
#include "kiptor_inspect.h"
#include "kiptor_system.h"

#define EXIT_INTACT 0
#define EXIT_DAMAGED 1
#define EXIT_USAGE 2
#define EXIT_OUTPUT 3

namespace {

void usage(FILE *out)
{
    fputs("usage: kiptor-inspect [--json] [--extract-area OUT [--force]] PATH...\n"
          "       kiptor-inspect [--json] [-d a2m|m2a] [-b|-e id:path]... [-o path]\n"
          "  PATH             a backup partition (block device or a dump of one) or an OEM data\n"
          "                   file (an a2m output or the area alone)\n"
          "  --json           the same facts as one JSON document\n"
          "  --extract-area OUT  write the area of the one a2m output given, as m2a input\n"
          "  --force          let --extract-area replace an existing regular file OUT\n"
          "  -d, -b, -e, -o   kiptor's options: what kiptor would do with them (both directions\n"
          "                   unless -d names one), and whether each named partition holds the\n"
          "                   image the OEM data file holds\n"
          "exit status: 0 every input intact (in step, every named image moved), 1 any damaged\n"
          "or unreadable (or not), 2 usage, 3 the report could not be written\n",
          out);
}

/* Writes size bytes, going on after short writes. */
int write_all(int fd, const unsigned char *data, size_t size)
{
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

void complain(const char *path, const char *what)
{
    fputs("kiptor-inspect: ", stderr);
    inspect_print_text_string(stderr, path);
    fprintf(stderr, ": %s\n", what);
}

/* The last open of the output folder's walk. */
int open_at(int folder_fd, const char *name, int flags, mode_t mode)
{
    return openat(folder_fd, name, flags, mode);
}

/* The folder out lies in, walked as kiptor walks a path (a link that
 * another user planted in a sticky world-writable folder is not followed,
 * wherever it lies on the way) and opened, so that the new file, its link
 * and its rename all go into the very folder looked at; *name is out's last
 * component. The folder's descriptor, or -1, said. */
int open_output_folder(const char *out, const char **name)
{
    const char *slash = strrchr(out, '/');
    *name = slash != NULL ? slash + 1 : out;
    size_t length = slash != NULL ? static_cast<size_t>(slash - out) : 0;
    while (length > 0 && out[length - 1] == '/')
        --length;
    /* "folder/." puts every link of the folder's own path on the way */
    const char *base = slash == NULL ? "." : length == 0 ? "/" : "";
    char *folder = static_cast<char *>(malloc(strlen(base) + length + sizeof("/.")));
    if (folder == NULL) {
        complain(out, strerror(errno));
        return -1;
    }
    snprintf(folder, strlen(base) + length + sizeof("/."), "%s%.*s/.", base, static_cast<int>(length), out);
    int fd = kiptor_walk_open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, open_at, NULL);
    int err = errno;
    free(folder);
    if (fd >= 0)
        return fd;
    if (err == EACCES && kiptor_refused_link() != NULL) {
        fputs("kiptor-inspect: ", stderr);
        inspect_print_text_string(stderr, kiptor_refused_link());
        fputs(": a link in a sticky world-writable folder, owned by neither the folder's owner nor "
              "this user: not followed\n", stderr);
    }
    char what[128];
    snprintf(what, sizeof(what), "%s: nothing extracted", strerror(err));
    complain(out, what);
    return -1;
}

/* An OUT that is there but is no regular file (a device, FIFO, socket,
 * directory or symbolic link) is refused without being opened; a regular
 * one only with --force. */
int output_refused(int folder, const char *name, const char *out, int force)
{
    struct stat st;
    if (name[0] == '\0') {
        complain(out, "is not a regular file: nothing extracted");
        return 1;
    }
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 0;
        complain(out, strerror(errno));
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        complain(out, "is not a regular file: nothing extracted");
        return 1;
    }
    if (!force) {
        complain(out, "File exists (--force replaces it)");
        return 1;
    }
    return 0;
}

/* A new file (mode 0600) in folder, named name and six random letters,
 * never one that was there before. Its descriptor, or -1. */
int create_scratch(int folder, const char *name, char *scratch, size_t size)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                     (static_cast<uint64_t>(getpid()) << 40);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[8] = ".";
        for (int i = 1; i < 7; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            suffix[i] = letters[(state >> 33) % (sizeof(letters) - 1)];
        }
        snprintf(scratch, size, "%s%s", name, suffix);
        int fd = openat(folder, scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

/* Writes the area to a new file (mode 0600) beside name in folder and puts
 * it in name's place only once it is complete and flushed: a failure
 * removes that new file and nothing else. */
int write_area_to(const unsigned char *area, int folder, const char *name, const char *out, int force)
{
    size_t scratch_size = strlen(name) + sizeof(".XXXXXX");
    char *scratch = static_cast<char *>(malloc(scratch_size));
    if (scratch == NULL) {
        complain(out, strerror(errno));
        return EXIT_DAMAGED;
    }
    int fd = create_scratch(folder, name, scratch, scratch_size);
    if (fd < 0) {
        complain(out, strerror(errno));
        free(scratch);
        return EXIT_DAMAGED;
    }
    int failed = write_all(fd, area, SCL_SHARED_EFS_RAM_SIZE) != 0 || fsync(fd) != 0;
    int err = errno;
    if (close(fd) != 0 && !failed) {
        failed = 1;
        err = errno;
    }
    /* Without --force, linkat refuses an OUT that appeared meanwhile. */
    if (!failed && (force ? renameat(folder, scratch, folder, name)
                          : linkat(folder, scratch, folder, name, 0)) != 0) {
        failed = 1;
        err = errno;
    }
    if (failed || !force)
        unlinkat(folder, scratch, 0);
    free(scratch);
    if (failed) {
        char what[128];
        snprintf(what, sizeof(what), "%s: nothing extracted", strerror(err));
        complain(out, what);
        return EXIT_DAMAGED;
    }
    /* so that the new entry survives a power cut */
    if (fsync(folder) != 0) {
        char what[160];
        snprintf(what, sizeof(what), "written, but its folder could not be flushed (%s): it may be "
                                     "lost at a power cut", strerror(errno));
        complain(out, what);
        return EXIT_DAMAGED;
    }
    return EXIT_INTACT;
}

/* Writes the area of an intact a2m output to out. */
int extract_area(const inspect_input *in, const inspect_report *report, const char *out, int force)
{
    if (report->kind != INSPECT_OEM_A2M_OUTPUT || !report->header_matches) {
        fprintf(stderr, "kiptor-inspect: not an a2m output: nothing extracted\n");
        return EXIT_DAMAGED;
    }
    if (!report->crc_intact) {
        fprintf(stderr, "kiptor-inspect: the area's CRC is broken: nothing extracted\n");
        return EXIT_DAMAGED;
    }
    const char *name;
    int folder = open_output_folder(out, &name);
    if (folder < 0)
        return EXIT_DAMAGED;
    int status = output_refused(folder, name, out, force)
                     ? EXIT_DAMAGED
                     : write_area_to(in->data + OEM_DATA_FILE_HEADER_SIZE, folder, name, out, force);
    close(folder);
    return status;
}

void report_unreadable(const char *path, const char *reason, int json)
{
    complain(path, reason);
    if (!json)
        return;
    fputc('{', stdout);
    inspect_print_json_path(stdout, "path", path);
    fputs(", \"kind\": \"unreadable\", \"intact\": false, \"error\": ", stdout);
    inspect_print_json_string(stdout, reason);
    fputc('}', stdout);
}

int inspect_paths(char **paths, int count, const inspect_options *options)
{
    int status = EXIT_INTACT;
    if (options->json)
        fputs("{\"inputs\": [", stdout);
    for (int i = 0; i < count; ++i) {
        if (options->json && i > 0)
            fputs(", ", stdout);
        inspect_input in;
        inspect_report report;
        const char *reason = inspect_load(paths[i], &in);
        if (reason != NULL) {
            report_unreadable(paths[i], reason, options->json);
            status = EXIT_DAMAGED;
        } else {
            inspect_bytes(in.data, in.size, in.block_device, &report);
            if (options->json)
                inspect_print_json(stdout, paths[i], &report);
            else
                inspect_print_text(stdout, paths[i], &report);
            if (!report.intact)
                status = EXIT_DAMAGED;
            if (options->extract_to != NULL &&
                extract_area(&in, &report, options->extract_to, options->force) != EXIT_INTACT)
                status = EXIT_DAMAGED;
        }
        inspect_unload(&in);
    }
    if (options->json)
        printf("], \"intact\": %s}\n", inspect_json_boolean(status == EXIT_INTACT));
    return status;
}

int inspect_command_line(const inspect_options *options)
{
    inspect_plan plan;
    inspect_plan_make(options->oem_data_path, options->a2m, options->m2a, &plan);
    if (options->json) {
        inspect_plan_print_json(stdout, &plan);
        fputc('\n', stdout);
    } else {
        inspect_plan_print_text(stdout, &plan);
    }
    return plan.ok ? EXIT_INTACT : EXIT_DAMAGED;
}

}  // namespace

namespace {

/* kiptor's own messages (its options refused) are shown to the user, not
 * only logged. */
int print_kiptor_message(int, const char *, const char *fmt, va_list ap)
{
    fputs("kiptor-inspect: kiptor: ", stderr);
    int n = vfprintf(stderr, fmt, ap);
    if (n > 0 && fmt[strlen(fmt) - 1] != '\n')
        fputc('\n', stderr);
    return n;
}

struct kiptor_system inspector_system;

/* A refusal of the command line, what it quotes from there escaped as the
 * report escapes paths. */
void refuse(const char *before, const char *argument, const char *after)
{
    fprintf(stderr, "kiptor-inspect: %s", before);
    inspect_print_text_string(stderr, argument);
    fprintf(stderr, "%s\n", after);
}

struct own_option {
    const char *name;
    int has_argument;
    int id;
};

const own_option own_options[] = {
    {"json", no_argument, 'j'},
    {"extract-area", required_argument, 'x'},
    {"force", no_argument, 'f'},
    {"help", no_argument, 'h'},
};

/* Whether some long option of kiptor's begins with the first length bytes
 * of name. */
bool kiptor_shares_prefix(const char *name, size_t length)
{
    for (const struct option *o = kiptor_long_options; o->name != NULL; ++o)
        if (strncmp(o->name, name, length) == 0)
            return true;
    return false;
}

/* The inspector's own option that "--name[=value]" names: its full name,
 * or a prefix of it that no other of its own and none of kiptor's share.
 * NULL when it names none. */
const own_option *own_option_named(const char *argument)
{
    if (strncmp(argument, "--", 2) != 0)
        return NULL;
    const char *name = argument + 2;
    size_t length = strcspn(name, "=");
    if (length == 0 || kiptor_shares_prefix(name, length))
        return NULL;
    const own_option *found = NULL;
    for (const own_option &o : own_options) {
        if (strncmp(o.name, name, length) != 0)
            continue;
        if (o.name[length] == '\0')
            return &o;
        if (found != NULL)
            return NULL; /* ambiguous among its own */
        found = &o;
    }
    return found;
}

/* One of the inspector's own options: the argument getopt has just stepped
 * over (argv[optind - 1]), its value from "=value" or the next argument.
 * 0, INSPECT_HELP, or EXIT_USAGE when it is none of them or its value is
 * wrong. */
int take_own_option(int argc, char **argv, inspect_options *options)
{
    const char *argument = argv[optind - 1];
    const own_option *own = own_option_named(argument);
    if (own == NULL) {
        refuse("unrecognized option '", argument, "'");
        return EXIT_USAGE;
    }
    const char *value = strchr(argument, '=');
    if (value != NULL)
        ++value;
    if (own->has_argument == no_argument && value != NULL) {
        fprintf(stderr, "kiptor-inspect: option '--%s' doesn't allow an argument\n", own->name);
        return EXIT_USAGE;
    }
    if (own->has_argument == required_argument && value == NULL) {
        if (optind >= argc) {
            fprintf(stderr, "kiptor-inspect: option '--%s' requires an argument\n", own->name);
            return EXIT_USAGE;
        }
        value = argv[optind++];
    }
    switch (own->id) {
    case 'j':
        options->json = 1;
        return 0;
    case 'x':
        options->extract_to = value;
        return 0;
    case 'f':
        options->force = 1;
        return 0;
    default:
        return INSPECT_HELP;
    }
}

}  // namespace

/* kiptor's options are read as kiptor reads them, by getopt_long over
 * kiptor's own table and short options: every form kiptor takes (an
 * abbreviation, "--opt=value", "--opt value", "-bVALUE") is taken here the
 * same. Only a long option that this parse does not know can be one of the
 * inspector's own. */
int inspect_parse_options(int argc, char **argv, inspect_options *options)
{
    inspector_system = kiptor_real_system;
    inspector_system.log_vprint = print_kiptor_message;
    kiptor_system = &inspector_system;
    kiptor_default_settings();
    memset(options, 0, sizeof(*options));
    options->a2m = options->m2a = 1;
    optind = 0; /* a fresh scan, also when called again */
    opterr = 0; /* what kiptor's parse refuses may be the inspector's own */
    int option;
    while ((option = getopt_long(argc, argv, KIPTOR_SHORT_OPTIONS, kiptor_long_options, NULL)) != -1) {
        if (option != '?') { /* one of kiptor's options, with its value */
            options->plan = 1;
            options->destination_given |= option == 'd';
            if (kiptor_take_option(option, optarg) != 0)
                return EXIT_USAGE;
            continue;
        }
        /* optopt: the letter of a short option kiptor does not know or one
         * of kiptor's options without its value; 0 for a long option kiptor
         * does not know */
        if (optopt != 0 && optopt != ':' && strchr(KIPTOR_SHORT_OPTIONS, optopt) != NULL) {
            /* the option is the last argument */
            refuse("option '", argv[argc - 1], "' requires an argument");
            return EXIT_USAGE;
        }
        if (optopt != 0) {
            const char letter[] = {static_cast<char>(optopt), '\0'};
            refuse("invalid option -- '", letter, "'");
            return EXIT_USAGE;
        }
        int taken = take_own_option(argc, argv, options);
        if (taken != 0)
            return taken;
    }
    options->oem_data_path = kiptor_oem_data_path();
    if (options->destination_given) {
        int flow = kiptor_selected_flow();
        options->a2m = flow == KIPTOR_FLOW_A2M;
        options->m2a = flow == KIPTOR_FLOW_M2A;
        if (flow == KIPTOR_FLOW_NONE) {
            refuse("-d ", kiptor_destination(), ": kiptor moves nothing for it (a2m or m2a)");
            return EXIT_USAGE;
        }
    }
    options->paths = argv + optind;
    options->path_count = argc - optind;
    bool extracting = options->extract_to != NULL;
    if (options->plan ? options->path_count != 0 || extracting
                      : options->path_count == 0 || (extracting && options->path_count != 1))
        return EXIT_USAGE;
    if (options->force && !extracting)
        return EXIT_USAGE;
    return 0;
}

int main(int argc, char **argv)
{
    /* Before anything is opened: no file becomes standard output, and a
     * file size limit fails a write with EFBIG instead of killing the run
     * half-way through the extraction. */
    if (kiptor_start_process() != 0) {
        fprintf(stderr, "kiptor-inspect: %s: %s\n", KIPTOR_NULL_DEVICE, strerror(errno));
        return EXIT_DAMAGED;
    }
    if (kiptor_init_input_file_list() != 0)
        return EXIT_DAMAGED;
    inspect_options options;
    int parsed = inspect_parse_options(argc, argv, &options);
    int status;
    if (parsed == INSPECT_HELP) {
        usage(stdout);
        status = EXIT_INTACT;
    } else if (parsed != 0) {
        usage(stderr);
        status = EXIT_USAGE;
    } else if (options.plan) {
        status = inspect_command_line(&options);
    } else {
        status = inspect_paths(options.paths, options.path_count, &options);
    }
    kiptor_destroy_input_file_list();
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kiptor-inspect: the report could not be written: %s\n", strerror(errno));
        return EXIT_OUTPUT;
    }
    return status;
}
