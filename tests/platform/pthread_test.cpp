// Built as for 5.0 and 5.1 (HOST_PLATFORM_SDK 21, see CMakeLists.txt): the
// stand-in gives the initializers under the names those generations' C
// library has, and takes away the _NP names they lack.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>

#if defined(PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP) || defined(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
#error "5.x has no _NP mutex initializers"
#endif

namespace {

pthread_mutex_t error_checking = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER;
pthread_mutex_t recursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER;

TEST(Pthread5x, ErrorCheckingInitializerRefusesASecondLockByItsOwner)
{
    ASSERT_EQ(pthread_mutex_lock(&error_checking), 0);
    EXPECT_EQ(pthread_mutex_lock(&error_checking), EDEADLK);
    EXPECT_EQ(pthread_mutex_unlock(&error_checking), 0);
    EXPECT_EQ(pthread_mutex_unlock(&error_checking), EPERM);
}

TEST(Pthread5x, RecursiveInitializerTakesASecondLockByItsOwner)
{
    ASSERT_EQ(pthread_mutex_lock(&recursive), 0);
    EXPECT_EQ(pthread_mutex_lock(&recursive), 0);
    EXPECT_EQ(pthread_mutex_unlock(&recursive), 0);
    EXPECT_EQ(pthread_mutex_unlock(&recursive), 0);
    EXPECT_EQ(pthread_mutex_unlock(&recursive), EPERM);
}

}  // namespace
