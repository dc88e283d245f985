/* The system record's real calls, and kiptor's diagnostics and file helpers
 * over it: the log, the leveled message routine, the fatal check, open and
 * close with their reasons logged, whole reads and writes. Shared by kiptor
 * and kiptor-inspect. */
#include "kiptor_system.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define MESSAGE_SIZE 1024

namespace {

int real_open(const char *path, int flags, mode_t mode)
{
    return (flags & O_CREAT) ? open(path, flags, mode) : open(path, flags);
}

int real_set_blocking(int fd)
{
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

int real_size_query(int fd, int64_t *size)
{
    return ioctl(fd, BLKGETSIZE64, size);
}

int real_read_ahead_query(int fd, long *sectors)
{
    return ioctl(fd, BLKRAGET, sectors);
}

int real_fadvise(int fd, off64_t offset, off64_t length, int advice)
{
    return posix_fadvise64(fd, offset, length, advice);
}

int real_fstat(int fd, struct stat *st)
{
    return fstat(fd, st);
}

int real_fallocate(int fd, int mode, off_t offset, off_t length)
{
    return fallocate(fd, mode, offset, length);
}

}  // namespace

const struct kiptor_system kiptor_real_system = {
    real_open, close, read, write, pread, lseek64, real_fstat, real_set_blocking, real_size_query,
    real_read_ahead_query, real_fadvise, fsync, real_fallocate, ftruncate, unlink,
    __android_log_vprint,
};

const struct kiptor_system *kiptor_system = &kiptor_real_system;

void kiptor_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    kiptor_system->log_vprint(ANDROID_LOG_ERROR, KIPTOR_LOG_TAG, fmt, ap);
    va_end(ap);
}

void kiptor_log_msg(unsigned level, const char *function, int line, const char *fmt, ...)
{
    char message[MESSAGE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof(message), fmt, ap);
    va_end(ap);
    if (level == KIPTOR_MSG_ERROR)
        KIPTOR_LOG("ERROR: function: %s:%d %s", function, line, message);
}

void kiptor_real_assert(unsigned condition, const char *expression, const char *file, int line,
                        const char *function)
{
    if (condition)
        return;
    printf("fatal %s\n", expression);
    kiptor_log_msg(KIPTOR_MSG_ERROR, "kiptor_real_assert", 96,
                   "assertion failed \"%s\" file \"%s\" line %d function %s\n", expression, file,
                   line, function);
    /* _exit skips stdio's flush; without this the fatal line and the option
     * echo would be lost whenever standard output is a pipe or a file. */
    fflush(stdout);
    _exit(1);
}

namespace {

/* A link that the kernel's protected_symlinks rule would not follow: one in
 * a sticky, world-writable folder, owned by neither the folder's owner nor
 * the caller. */
bool link_is_untrusted(const char *link, const char *folder)
{
    struct stat link_st, folder_st;
    if (lstat(link, &link_st) != 0 || !S_ISLNK(link_st.st_mode) || stat(folder, &folder_st) != 0)
        return false;
    bool sticky_and_open = (folder_st.st_mode & S_ISVTX) && (folder_st.st_mode & S_IWOTH);
    return sticky_and_open && link_st.st_uid != folder_st.st_uid && link_st.st_uid != geteuid();
}

}  // namespace

int kiptor_untrusted_link(const char *path)
{
    char *prefix = strdup(path);
    char *folder = strdup(path);
    int untrusted = 0;
    if (prefix == NULL || folder == NULL) {
        untrusted = 1; /* cannot tell: follow nothing */
    }
    /* Each component of the path as given, with the folder it lies in. */
    for (size_t end = 0; !untrusted && path[end] != '\0';) {
        while (path[end] == '/')
            ++end;
        if (path[end] == '\0')
            break;
        size_t folder_end = end;
        while (path[end] != '\0' && path[end] != '/')
            ++end;
        prefix[end] = '\0';
        if (folder_end == 0)
            strcpy(folder, ".");
        else
            folder[folder_end] = '\0';
        untrusted = link_is_untrusted(prefix, folder);
        prefix[end] = path[end];
        memcpy(folder, path, strlen(path) + 1);
    }
    free(prefix);
    free(folder);
    return untrusted;
}

int open_file(const char *path, int flags)
{
    if (path == NULL || path[0] == '\0') {
        KIPTOR_LOG("File not found");
        errno = ENOENT; /* as open("") says */
        return -1;
    }
    if (kiptor_untrusted_link(path)) {
        KIPTOR_LOG("Unable to open input file %s.  Error %d: %s", path, EACCES, strerror(EACCES));
        KIPTOR_LOG("%s is a link in a sticky world-writable folder, owned by neither the folder's "
                   "owner nor this user: not followed",
                   path);
        errno = EACCES;
        return -1;
    }
    int fd = kiptor_system->open(path, flags, 0700);
    if (fd < 0) {
        int err = errno;
        KIPTOR_LOG("Unable to open input file %s.  Error %d: %s", path, err, strerror(err));
        errno = err;
        return -1;
    }
    return fd;
}

int close_file(int fd)
{
    if (kiptor_system->close(fd) == 0)
        return 0;
    KIPTOR_LOG("Unable to close fd: %d: System error code %s", fd, strerror(errno));
    return 1;
}

namespace {

/* read or write, taken on until size bytes are moved. */
ssize_t transfer_full(int fd, char *data, size_t size, bool writing)
{
    size_t done = 0;
    while (done < size) {
        ssize_t moved = writing ? kiptor_system->write(fd, data + done, size - done)
                                : kiptor_system->read(fd, data + done, size - done);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved < 0 && done == 0)
            return -1;
        if (moved <= 0)
            break;
        done += static_cast<size_t>(moved);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t read_full(int fd, void *data, size_t size)
{
    return transfer_full(fd, static_cast<char *>(data), size, false);
}

ssize_t write_full(int fd, const void *data, size_t size)
{
    /* write only reads the bytes */
    return transfer_full(fd, const_cast<char *>(static_cast<const char *>(data)), size, true);
}
