/* Host stand-in: the C library's <string.h> plus bionic's strlcpy where the
 * host C library lacks it (glibc before 2.38). */
#ifndef HOST_STRING_H_WRAPPER
#define HOST_STRING_H_WRAPPER

#include_next <string.h>

#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 38)
#define HOST_NEEDS_STRLCPY 1
#ifdef __cplusplus
extern "C" {
#endif
size_t strlcpy(char *dst, const char *src, size_t size);
#ifdef __cplusplus
}
#endif
#endif

#endif
