// The wrapper's lock is made error-checking when the module is loaded. This
// executable defines the three C library calls that make it (exported, so
// they take the place of the C library's for the modules it loads), failing
// the one named; each case loads a fresh copy of the module.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <hardware/camera.h>

#include "capture.h"

namespace {

const char *failing_call = nullptr;  // the call that fails, or none
int failing_error = 0;

template <typename Function>
Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool fails(const char *call) { return failing_call != nullptr && strcmp(failing_call, call) == 0; }

}  // namespace

extern "C" int pthread_mutexattr_init(pthread_mutexattr_t *attributes)
{
    if (fails(__func__))
        return failing_error;
    return next_definition<int (*)(pthread_mutexattr_t *)>(__func__)(attributes);
}

extern "C" int pthread_mutexattr_settype(pthread_mutexattr_t *attributes, int type)
{
    if (fails(__func__))
        return failing_error;
    return next_definition<int (*)(pthread_mutexattr_t *, int)>(__func__)(attributes, type);
}

extern "C" int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attributes)
{
    if (fails(__func__))
        return failing_error;
    return next_definition<int (*)(pthread_mutex_t *, const pthread_mutexattr_t *)>(__func__)(
        mutex, attributes);
}

namespace {

// The module as the run's HAL directory holds it (the system variant's
// unless the run names the vendor variant's).
std::string module_file()
{
    const char *dir = getenv("HAL_LIBRARY_PATH");
    return std::string(dir != nullptr ? dir : KQ_HAL_DIR) + "/camera.default.so";
}

TEST(WrapperLockSetup, RefusedByTheCLibraryLeavesOpenRefused)
{
    struct {
        const char *call;  // fails with error; none: the lock is made
        int error;
        int open_rv;
        const char *log;
    } cases[] = {
        {nullptr, 0, 0, ""},
        {"pthread_mutexattr_init", ENOMEM, -EINVAL,
         "E/Quillet: wrapper lock not made: Cannot allocate memory\n"
         "E/Quillet: wrapper lock unavailable: Invalid argument\n"},
        {"pthread_mutexattr_settype", EINVAL, -EINVAL,
         "E/Quillet: wrapper lock not made: Invalid argument\n"
         "E/Quillet: wrapper lock unavailable: Invalid argument\n"},
        {"pthread_mutex_init", EAGAIN, -EINVAL,
         "E/Quillet: wrapper lock not made: Resource temporarily unavailable\n"
         "E/Quillet: wrapper lock unavailable: Invalid argument\n"},
    };
    setenv("HAL_LIBRARY_PATH", KQ_HAL_DIR, 0);  // where the module finds the vendor's
    char scratch[] = "/tmp/lock-setup-test.XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    int copy_number = 0;
    for (const auto &c : cases) {
        const char *call = c.call ? c.call : "none";
        // A path of its own, so that the copy is loaded afresh.
        std::string copy = std::string(scratch) + "/camera." + std::to_string(copy_number++) + ".so";
        {
            std::ifstream from(module_file(), std::ios::binary);
            std::ofstream to(copy, std::ios::binary);
            to << from.rdbuf();
        }
        FdCapture log(2);
        failing_call = c.call;
        failing_error = c.error;
        void *handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        failing_call = nullptr;
        ASSERT_NE(handle, nullptr) << call << ": " << dlerror();
        auto *module = static_cast<camera_module_t *>(dlsym(handle, HAL_MODULE_INFO_SYM_AS_STR));
        ASSERT_NE(module, nullptr) << call;
        hw_device_t *device = nullptr;
        EXPECT_EQ(module->common.methods->open(&module->common, "0", &device), c.open_rv) << call;
        if (c.open_rv == 0) {
            ASSERT_NE(device, nullptr) << call;
            EXPECT_EQ(device->close(device), 0) << call;
        } else {
            EXPECT_EQ(device, nullptr) << call;
        }
        EXPECT_EQ(log.text(), c.log) << call;
        EXPECT_EQ(unlink(copy.c_str()), 0);
    }
    EXPECT_EQ(rmdir(scratch), 0);
}

}  // namespace
