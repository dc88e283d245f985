#include <string.h>

#ifdef HOST_NEEDS_STRLCPY
/* Copies at most size - 1 bytes, always terminates when size > 0, and returns
 * the length of src so that callers can detect truncation. */
extern "C" size_t strlcpy(char *dst, const char *src, size_t size)
{
    size_t src_len = strlen(src);
    if (size > 0) {
        size_t n = src_len < size - 1 ? src_len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return src_len;
}
#endif
