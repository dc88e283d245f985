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
    int (*open)(const char *path, int flags, mode_t mode);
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
    int (*unlink)(const char *path);
    int (*log_vprint)(int priority, const char *tag, const char *fmt, va_list ap);
};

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
/* Opens path, logging why it cannot: -1 with errno the reason. A link that another user planted in a
 * sticky, world-writable folder (a component of path) is not followed, as
 * the kernel's protected_symlinks rule would not, whether or not the kernel
 * applies it. */
int open_file(const char *path, int flags);
int close_file(int fd);
/* 1 when a component of path is such a link. */
int kiptor_untrusted_link(const char *path);
/* read and write taken on until size bytes are moved, the end of the file or
 * an error: the count moved, or -1 when the first call failed. */
ssize_t read_full(int fd, void *data, size_t size);
ssize_t write_full(int fd, const void *data, size_t size);

#endif
