/* Host stand-in: the C library's <pthread.h>, less the names that some
 * generation's C library (bionic) lacks, so that a host build refuses them
 * as that generation's compiler does ("use of undeclared identifier").
 * glibc has them all.
 *
 *   PTHREAD_ERRORCHECK_MUTEX_INITIALIZER, PTHREAD_RECURSIVE_MUTEX_INITIALIZER
 *       only in 5.0 and 5.1 (SDK 21, 22)
 *   PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
 *       only from 6.0 (SDK 23)
 *
 * Every generation has PTHREAD_MUTEX_INITIALIZER and
 * pthread_mutexattr_settype with PTHREAD_MUTEX_ERRORCHECK.
 * HOST_PLATFORM_SDK, where defined (scripts/check-generations defines it
 * for each generation it models), takes away only what that generation
 * lacks; without it, every name that any generation lacks. */
#ifndef HOST_PTHREAD_H_WRAPPER
#define HOST_PTHREAD_H_WRAPPER

#include_next <pthread.h>

#if !defined(HOST_PLATFORM_SDK) || HOST_PLATFORM_SDK >= 23
#undef PTHREAD_ERRORCHECK_MUTEX_INITIALIZER
#undef PTHREAD_RECURSIVE_MUTEX_INITIALIZER
#endif
#if !defined(HOST_PLATFORM_SDK) || HOST_PLATFORM_SDK <= 22
#undef PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP
#undef PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
#endif

#endif
