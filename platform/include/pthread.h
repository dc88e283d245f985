/* Host stand-in: the C library's <pthread.h> with the error-checking and
 * recursive mutex initializers spelt as the generation's C library (bionic)
 * spells them, so that a host build refuses a name that generation lacks
 * as its compiler does ("use of undeclared identifier"). glibc has only
 * the _NP spellings:
 *
 *   PTHREAD_ERRORCHECK_MUTEX_INITIALIZER, PTHREAD_RECURSIVE_MUTEX_INITIALIZER
 *       only in 5.0 and 5.1 (SDK 21, 22): defined here, with glibc's values
 *   PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
 *       only from 6.0 (SDK 23)
 *
 * Every generation has PTHREAD_MUTEX_INITIALIZER and
 * pthread_mutexattr_settype with PTHREAD_MUTEX_ERRORCHECK.
 * HOST_PLATFORM_SDK, where defined (scripts/check-generations defines it
 * for each generation it models), gives the names that generation has;
 * without it, none of the four (each is missing in some generation). */
#ifndef HOST_PTHREAD_H_WRAPPER
#define HOST_PTHREAD_H_WRAPPER

#include_next <pthread.h>

#undef PTHREAD_ERRORCHECK_MUTEX_INITIALIZER
#undef PTHREAD_RECURSIVE_MUTEX_INITIALIZER
#if !defined(HOST_PLATFORM_SDK) || HOST_PLATFORM_SDK <= 22
#undef PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP
#undef PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
#endif
#if defined(HOST_PLATFORM_SDK) && HOST_PLATFORM_SDK <= 22
/* glibc's own expansion of the _NP names */
#define PTHREAD_ERRORCHECK_MUTEX_INITIALIZER \
    { { __PTHREAD_MUTEX_INITIALIZER(PTHREAD_MUTEX_ERRORCHECK_NP) } }
#define PTHREAD_RECURSIVE_MUTEX_INITIALIZER \
    { { __PTHREAD_MUTEX_INITIALIZER(PTHREAD_MUTEX_RECURSIVE_NP) } }
#endif

#endif
