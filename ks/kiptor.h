/* kiptor: diagnostics, file helpers and the input file list. */
#ifndef KS_KIPTOR_H
#define KS_KIPTOR_H

#include <stdint.h>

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
int open_file(const char *path, int flags);
int close_file(int fd);

int kiptor_init_input_file_list(void);
int kiptor_push_input_to_file_list(const char *text);
const char *find_file_name_by_id(int id);
void kiptor_destroy_input_file_list(void);

/* The first node of the list, or NULL when no list exists. */
const struct input_file_node *kiptor_input_file_list(void);

#endif
