/* kiptor: diagnostics, file helpers and the input file list. */
#ifndef KS_KIPTOR_H
#define KS_KIPTOR_H

#include <stdint.h>
#include <sys/types.h>

#include <log/log.h>

#define KIPTOR_LOG_TAG "kiptor"
#define KIPTOR_LOG(...) __android_log_print(ANDROID_LOG_ERROR, KIPTOR_LOG_TAG, __VA_ARGS__)

/* Message levels of kiptor_log_msg: only errors reach the log. */
#define KIPTOR_MSG_ERROR 0u
#define KIPTOR_MSG_INFO 1u

/* Room for the -d and -o texts, terminating NUL included. */
#define KIPTOR_SETTING_SIZE 512

struct input_file_node {
    int32_t id;
    char *name;
    struct input_file_node *next;
};

void kiptor_log_msg(unsigned level, const char *function, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void kiptor_real_assert(unsigned condition, const char *expression, const char *file, int line,
                        const char *function);
/* Opens path, logging why it cannot. A link that another user planted in a
 * sticky, world-writable folder (a component of path) is not followed, as
 * the kernel's protected_symlinks rule would not, whether or not the kernel
 * applies it. */
int open_file(const char *path, int flags);
int close_file(int fd);
/* 1 when a component of path is such a link. */
int kiptor_untrusted_link(const char *path);
#define KIPTOR_UNTRUSTED_LINK_MESSAGE                                                    \
    "%s is a link in a sticky world-writable folder, owned by neither the folder's "   \
    "owner nor this user: not followed"
/* a2m's refusals of the OEM data file: one that is not a regular file (a
 * device, a FIFO) is not written into; one that holds the only good copy of
 * an image whose partition was skipped is kept as it is. */
#define KIPTOR_NOT_REGULAR_MESSAGE "%s is not a regular file: the OEM data file is not written there"
#define KIPTOR_KEPT_MESSAGE                                                                  \
    "Kept %s as it was: it holds image %d, whose partition %s was skipped, and writing it " \
    "would lose that image"

/* read and write taken on until size bytes are moved, the end of the file or
 * an error: the count moved, or -1 when the first call failed. */
ssize_t read_full(int fd, void *data, size_t size);
ssize_t write_full(int fd, const void *data, size_t size);

int kiptor_init_input_file_list(void);
int kiptor_push_input_to_file_list(const char *text);
const char *find_file_name_by_id(int id);
void kiptor_destroy_input_file_list(void);

/* The first node of the list, or NULL when no list exists. */
const struct input_file_node *kiptor_input_file_list(void);

#endif
