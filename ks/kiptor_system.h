/* What kiptor asks of the system, and the log, the fatal check and the file
 * helpers on top of it: the layer under the partition library and the
 * flows. */
#ifndef KS_KIPTOR_SYSTEM_H
#define KS_KIPTOR_SYSTEM_H

#include <stdarg.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <log/log.h>

/* What kiptor asks of the system. Every call of kiptor's that opens, reads,
 * writes, flushes, removes or logs goes through this record: the real one
 * calls the C library and the platform log; kiptor-inspect puts one in its
 * place that writes nothing, to run kiptor's own flows over the real inputs
 * and report what they decide. */
struct kiptor_system {
    /* Both records' open and create walk the path with kiptor_walk_open:
     * the lookups on the way (they change nothing) are made alike, the last
     * open is the record's own. */
    int (*open)(const char *path, int flags, mode_t mode);
    /* Creates path where nothing stands (flags | O_CREAT | O_EXCL, never
     * through a link) and hands back in *folder_fd a descriptor of the
     * folder it was created in, for remove_created; the caller closes both. */
    int (*create)(const char *path, int flags, mode_t mode, int *folder_fd);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *data, size_t size);
    ssize_t (*write)(int fd, const void *data, size_t size);
    ssize_t (*pread)(int fd, void *data, size_t size, off_t offset);
    off64_t (*lseek64)(int fd, off64_t offset, int whence);
    int (*fstat)(int fd, struct stat *st);
    int (*set_blocking)(int fd);
    int (*size_query)(int fd, int64_t *size);        /* BLKGETSIZE64 */
    int (*read_ahead_query)(int fd, long *sectors); /* BLKRAGET */
    int (*fadvise)(int fd, off64_t offset, off64_t length, int advice);
    int (*fsync)(int fd);
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
    int (*ftruncate)(int fd, off_t length);
    /* Removes name from the folder open at folder_fd only while it still is
     * the file open at fd, whatever became of the path on the way to that
     * folder: 0 when removed; KIPTOR_NOT_THE_FILE when name is no longer
     * that file (or is gone), nothing removed; -1 with errno. */
    int (*remove_created)(int folder_fd, const char *name, int fd);
    int (*log_vprint)(int priority, const char *tag, const char *fmt, va_list ap);
};

#define KIPTOR_NOT_THE_FILE 1

extern const struct kiptor_system kiptor_real_system;
extern const struct kiptor_system *kiptor_system;

#define KIPTOR_LOG_TAG "kiptor"
void kiptor_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define KIPTOR_LOG(...) kiptor_log(__VA_ARGS__)

/* Message levels of kiptor_log_msg: only errors reach the log. */
#define KIPTOR_MSG_ERROR 0u
#define KIPTOR_MSG_INFO 1u

void kiptor_log_msg(unsigned level, const char *function, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void kiptor_real_assert(unsigned condition, const char *expression, const char *file, int line,
                        const char *function);

/* Makes the process safe to open files in, first thing in main: descriptors
 * 0, 1 and 2 open (the null device, read-write, in place of a closed one),
 * so that no file opened later becomes standard output or error and takes
 * the option echo, the fatal line or the log; SIGXFSZ ignored, so that a
 * write past the file size limit fails (EFBIG) instead of killing the run
 * half-way; and SIGPIPE ignored, so that standard output on a pipe nobody
 * reads fails its writes (EPIPE) quietly and the status stays the flow's.
 * 0, or -1 with errno when the null device cannot be opened. */
#define KIPTOR_NULL_DEVICE "/dev/null"
int kiptor_start_process(void);
/* Moves standard output and error onto the null device where they are a
 * block device or the regular file at one of paths (count of them, NULL
 * ones skipped): none of kiptor's text may land in a partition or in the
 * OEM data file, before a flow reads it or after it wrote and checked it.
 * Text still buffered for them goes with them. 0, or -1 with errno. */
int kiptor_keep_output_off(const char *const *paths, int count);

/* The last open of a walk: name in the folder open at folder_fd. */
typedef int (*kiptor_open_at_fn)(int folder_fd, const char *name, int flags, mode_t mode);
/* Opens path as the kernel resolves it, but one component at a time from a
 * descriptor of the folder it lies in, so that what is looked at is what is
 * opened: each link on the way (a component of path, of a link's target, at
 * any depth) is opened without being followed, judged and read through that
 * descriptor, and followed here, at most 40 of them (ELOOP). A link in a
 * sticky, world-writable folder, owned by neither the folder's owner nor
 * this user, is not followed (EACCES, and kiptor_refused_link names it),
 * as the kernel's protected_symlinks rule would not, whether or not the
 * kernel applies it. open_at opens the last component with flags and
 * O_NOFOLLOW: O_CREAT | O_EXCL never creates through a link. When the
 * open succeeds and folder_fd is not NULL, *folder_fd receives the
 * descriptor (O_PATH) of the folder the last component was opened in, for
 * the caller to close; else the walk closes it. The real system record's
 * open; the dry one's walks the same way. */
int kiptor_walk_open(const char *path, int flags, mode_t mode, kiptor_open_at_fn open_at,
                     int *folder_fd);
/* The path, as walked, of the link the last walk refused, or NULL. */
const char *kiptor_refused_link(void);
/* The path, as walked, of the file the last walk refused to open for
 * writing, or NULL: a regular file or FIFO in a sticky, world-writable
 * folder, owned by neither the folder's owner nor this user (EACCES), as
 * the kernel's protected_regular rule refuses an O_CREAT open of it. */
const char *kiptor_refused_file(void);

/* Opens path through the system record, logging why it cannot: -1 with
 * errno the reason, and a link the walk refused named in the log. */
int open_file(const char *path, int flags);
/* Logs why path could not be opened, err (the reason, kept in errno) as
 * open_file says it. */
void log_open_failure(const char *path, int err);
int close_file(int fd);
/* read and write taken on until size bytes are moved, the end of the file or
 * an error: the count moved, or -1 when the first call failed. */
ssize_t read_full(int fd, void *data, size_t size);
ssize_t write_full(int fd, const void *data, size_t size);

#endif
