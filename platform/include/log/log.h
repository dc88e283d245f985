/* Host stand-in for the platform log library: same names and priorities. */
#ifndef HOST_LOG_LOG_H
#define HOST_LOG_LOG_H

#include <stdarg.h>

/* As on the platform: a file that defines its tag after including this
 * header redefines the macro, which -Werror turns into an error. */
#ifndef LOG_TAG
#define LOG_TAG NULL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

/* Each record goes to standard error as "<L>/<tag>: <message>", one line per
 * line of the message, written with a single write(2) call. */
int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}
#endif

#endif
