/* The system record's real calls, and kiptor's diagnostics and file helpers
 * over it: the log, the leveled message routine, the fatal check, open and
 * close with their reasons logged, whole reads and writes. Shared by kiptor
 * and kiptor-inspect. */
#include "kiptor_system.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define MESSAGE_SIZE 1024

/* The kernel's own values, for C libraries whose headers predate them. */
#ifndef O_PATH
#define O_PATH 010000000
#endif
#ifndef AT_EMPTY_PATH
#define AT_EMPTY_PATH 0x1000
#endif

namespace {

int real_open_at(int folder, const char *name, int flags, mode_t mode)
{
    return (flags & O_CREAT) ? openat(folder, name, flags, mode) : openat(folder, name, flags);
}

int real_open(const char *path, int flags, mode_t mode)
{
    return kiptor_walk_open(path, flags, mode, real_open_at, NULL);
}

int real_create(const char *path, int flags, mode_t mode, int *folder_fd)
{
    return kiptor_walk_open(path, flags | O_CREAT | O_EXCL, mode, real_open_at, folder_fd);
}

/* The name is looked at without following it: a link put there, to
 * anything, is not the file. */
int real_remove_created(int folder_fd, const char *name, int fd)
{
    struct stat created, there;
    if (fstat(fd, &created) != 0)
        return -1;
    if (fstatat(folder_fd, name, &there, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? KIPTOR_NOT_THE_FILE : -1;
    if (there.st_dev != created.st_dev || there.st_ino != created.st_ino)
        return KIPTOR_NOT_THE_FILE;
    return unlinkat(folder_fd, name, 0);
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
    real_open, real_create, close, read, write, pread, lseek64, real_fstat, real_set_blocking,
    real_size_query, real_read_ahead_query, real_fadvise, fsync, real_fallocate, ftruncate,
    real_remove_created, __android_log_vprint,
};

const struct kiptor_system *kiptor_system = &kiptor_real_system;

int kiptor_start_process(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        /* The lowest free descriptor: fd itself, those below it being open. */
        int null_fd = open(KIPTOR_NULL_DEVICE, O_RDWR);
        if (null_fd < 0)
            return -1;
        if (null_fd != fd) {
            close(null_fd);
            errno = EBADF;
            return -1;
        }
    }
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

/* Whether the file open at fd is a block device, or the file at one of
 * paths (as the kernel resolves it: only looked at). */
static bool is_data_file(int fd, const char *const *paths, int count)
{
    struct stat out, st;
    if (fstat(fd, &out) != 0)
        return false;
    if (S_ISBLK(out.st_mode))
        return true;
    for (int i = 0; i < count; ++i)
        if (paths[i] != NULL && stat(paths[i], &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_dev == out.st_dev && st.st_ino == out.st_ino)
            return true;
    return false;
}

int kiptor_keep_output_off(const char *const *paths, int count)
{
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!is_data_file(fd, paths, count))
            continue;
        int null_fd = open(KIPTOR_NULL_DEVICE, O_RDWR | O_CLOEXEC);
        if (null_fd < 0 || dup2(null_fd, fd) != fd)
            return -1;
        close(null_fd);
    }
    return 0;
}

namespace {

/* The links one path resolution follows at most, as in the kernel. */
const int MAX_LINKS = 40;

/* The path of the link the last walk refused to follow, or of the file it
 * refused to open for writing, or empty. */
char refused_link[PATH_MAX];
char refused_file[PATH_MAX];

/* Where a walk stands: the folder the next component lies in, the
 * components still to walk, and the folder's path as walked (for the log). */
struct path_walk {
    int folder;
    char *rest;
    int links;
    char where[PATH_MAX];
};

int open_folder(const char *path)
{
    return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/* head then tail as the components still to walk. A path that ends in '/'
 * names a folder: it is walked as "path/.". */
int set_rest(path_walk *walk, const char *head, const char *tail)
{
    size_t head_size = strlen(head), tail_size = strlen(tail);
    char *rest = static_cast<char *>(malloc(head_size + tail_size + 2));
    if (rest == NULL)
        return ENOMEM;
    memcpy(rest, head, head_size);
    memcpy(rest + head_size, tail, tail_size + 1);
    if (head_size + tail_size != 0 && rest[head_size + tail_size - 1] == '/')
        strcpy(rest + head_size + tail_size, ".");
    free(walk->rest);
    walk->rest = rest;
    return 0;
}

/* where, then name: the path of name as walked. */
void path_of(const path_walk *walk, const char *name, char *out, size_t size)
{
    size_t used = strlen(walk->where);
    const char *slash = used == 0 || walk->where[used - 1] == '/' ? "" : "/";
    /* cut where it does not fit: it only names the path in the log */
    if (snprintf(out, size, "%s%s%s", walk->where, slash, name) < 0)
        out[0] = '\0';
}

void enter_folder(path_walk *walk, int folder, const char *name)
{
    close(walk->folder);
    walk->folder = folder;
    if (strcmp(name, ".") != 0) {
        char where[PATH_MAX];
        path_of(walk, name, where, sizeof(where));
        memcpy(walk->where, where, sizeof(where));
    }
}

/* The protected_symlinks rule: a link in a sticky, world-writable folder is
 * followed only when its owner is the folder's owner or this user. */
bool rule_follows(const struct stat *folder, const struct stat *link)
{
    bool sticky_and_open = (folder->st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !sticky_and_open || link->st_uid == folder->st_uid || link->st_uid == geteuid();
}

/* The protected_regular rule, for what is opened for writing: a regular
 * file or FIFO in a sticky, world-writable folder is written only when its
 * owner is the folder's owner or this user, whether or not it is created by
 * this open (kiptor opens an existing file without O_CREAT). */
bool rule_writes(int folder_fd, int fd)
{
    struct stat folder, st;
    if (fstat(fd, &st) != 0 || fstatat(folder_fd, "", &folder, AT_EMPTY_PATH) != 0)
        return false; /* the rule cannot be told: not written */
    return (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) || rule_follows(&folder, &st);
}

/* Goes on with the target of the link open at link, which stands at name
 * and has tail after it. */
int take_link_target(path_walk *walk, int link, const char *tail)
{
    char target[PATH_MAX];
    ssize_t size = readlinkat(link, "", target, sizeof(target));
    if (size < 0)
        return errno;
    if (size == 0)
        return ENOENT;
    if (static_cast<size_t>(size) >= sizeof(target))
        return ENAMETOOLONG;
    target[size] = '\0';
    if (target[0] == '/') {
        int root = open_folder("/");
        if (root < 0)
            return errno;
        close(walk->folder);
        walk->folder = root;
        strcpy(walk->where, "/");
    }
    return set_rest(walk, target, tail);
}

/* name, in the walk's folder, was found to be no folder (or, as the last
 * component, a link): what stands there now is looked at without following
 * it. A link is followed when the rule lets it; something else that
 * replaced the link in between is looked at again. 0 when the walk goes
 * on. */
int step_through_link(path_walk *walk, const char *name, const char *tail, bool last)
{
    int link = openat(walk->folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link < 0)
        return errno;
    struct stat st, folder;
    int err = 0;
    if (fstatat(link, "", &st, AT_EMPTY_PATH) != 0) {
        err = errno;
    } else if (++walk->links > MAX_LINKS) { /* a look again counts too: no endless race */
        err = ELOOP;
    } else if (!S_ISLNK(st.st_mode)) {
        err = last || S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    } else if (fstatat(walk->folder, "", &folder, AT_EMPTY_PATH) != 0) {
        err = errno; /* the rule cannot be told: not followed */
    } else if (!rule_follows(&folder, &st)) {
        err = EACCES;
        path_of(walk, name, refused_link, sizeof(refused_link));
    } else {
        err = take_link_target(walk, link, tail);
    }
    close(link);
    return err;
}

}  // namespace

int kiptor_walk_open(const char *path, int flags, mode_t mode, kiptor_open_at_fn open_at,
                     int *folder_fd)
{
    refused_link[0] = refused_file[0] = '\0';
    if (path == NULL || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    path_walk walk;
    walk.folder = open_folder(path[0] == '/' ? "/" : ".");
    walk.rest = NULL;
    walk.links = 0;
    strcpy(walk.where, path[0] == '/' ? "/" : "");
    int err = walk.folder < 0 ? errno : set_rest(&walk, path, "");
    int fd = -1;
    while (err == 0 && fd < 0) {
        char *name = walk.rest + strspn(walk.rest, "/");
        size_t name_size = strcspn(name, "/");
        char component[NAME_MAX + 1];
        if (name_size > NAME_MAX) {
            err = ENAMETOOLONG;
            break;
        }
        memcpy(component, name, name_size);
        component[name_size] = '\0';
        const char *tail = name + name_size;
        bool last = *tail == '\0';
        if (last) {
            fd = open_at(walk.folder, component, flags | O_NOFOLLOW, mode);
            bool creates = (flags & O_CREAT) && (flags & O_EXCL); /* ours, and new */
            if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY && !creates &&
                !rule_writes(walk.folder, fd)) {
                /* checked on what was opened: nothing swapped in between */
                close(fd);
                fd = -1;
                err = EACCES;
                path_of(&walk, component, refused_file, sizeof(refused_file));
            } else if (fd < 0 && (errno != ELOOP || (flags & O_NOFOLLOW)))
                err = errno;
            else if (fd < 0)
                err = step_through_link(&walk, component, tail, true);
            continue;
        }
        int next = openat(walk.folder, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            enter_folder(&walk, next, component);
            memmove(walk.rest, tail, strlen(tail) + 1);
        } else if (errno == ENOTDIR || errno == ELOOP) {
            err = step_through_link(&walk, component, tail, false);
        } else {
            err = errno;
        }
    }
    if (fd >= 0 && folder_fd != NULL)
        *folder_fd = walk.folder;
    else if (walk.folder >= 0)
        close(walk.folder);
    free(walk.rest);
    if (fd < 0)
        errno = err;
    return fd;
}

const char *kiptor_refused_link(void)
{
    return refused_link[0] != '\0' ? refused_link : NULL;
}

const char *kiptor_refused_file(void)
{
    return refused_file[0] != '\0' ? refused_file : NULL;
}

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

void log_open_failure(const char *path, int err)
{
    KIPTOR_LOG("Unable to open input file %s.  Error %d: %s", path, err, strerror(err));
    if (err == EACCES && kiptor_refused_link() != NULL)
        KIPTOR_LOG("%s is a link in a sticky world-writable folder, owned by neither the "
                   "folder's owner nor this user: not followed",
                   kiptor_refused_link());
    if (err == EACCES && kiptor_refused_file() != NULL)
        KIPTOR_LOG("%s is a file in a sticky world-writable folder, owned by neither the "
                   "folder's owner nor this user: not written",
                   kiptor_refused_file());
    errno = err;
}

int open_file(const char *path, int flags)
{
    if (path == NULL || path[0] == '\0') {
        KIPTOR_LOG("File not found");
        errno = ENOENT; /* as open("") says */
        return -1;
    }
    int fd = kiptor_system->open(path, flags, 0700);
    if (fd < 0) {
        log_open_failure(path, errno);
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
