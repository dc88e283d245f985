/* kiptor's diagnostics and file helpers: the leveled message routine, the
 * fatal check, and open and close with their reasons logged. Shared by
 * kiptor and kiptor-inspect. */
#include "kiptor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define MESSAGE_SIZE 1024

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

int open_file(const char *path, int flags)
{
    if (path == NULL || path[0] == '\0') {
        KIPTOR_LOG("File not found");
        return -1;
    }
    int fd = (flags & O_CREAT) ? open(path, flags, 0700) : open(path, flags);
    if (fd < 0) {
        int err = errno;
        KIPTOR_LOG("Unable to open input file %s.  Error %d: %s", path, err, strerror(err));
        return -1;
    }
    return fd;
}

int close_file(int fd)
{
    if (close(fd) == 0)
        return 0;
    KIPTOR_LOG("Unable to close fd: %d: System error code %s", fd, strerror(errno));
    return 1;
}
