// Allocation failures inside quillet. This executable defines calloc and
// strdup itself (exported, so they take the place of the C library's for the
// modules it loads), failing the Nth call once armed. It is built only
// without sanitizers, which supply their own allocators.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include <utils/String8.h>

#include <string>

#include "capture.h"
#include "hal_fixture.h"

extern "C" void *__libc_calloc(size_t count, size_t size);

namespace {

std::atomic<int> calloc_countdown{-1};  // -1: off; 0: the next call fails
std::atomic<int> strdup_countdown{-1};
std::atomic<bool> strdup_fails{false};  // every call fails
std::atomic<int> new_countdown{-1};

bool fails_now(std::atomic<int> &countdown)
{
    int left = countdown.load();
    if (left < 0)
        return false;
    countdown = left - 1;
    return left == 0;
}

}  // namespace

extern "C" void *calloc(size_t count, size_t size)
{
    if (fails_now(calloc_countdown)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

extern "C" char *strdup(const char *text)
{
    if (fails_now(strdup_countdown) || strdup_fails) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy != nullptr)
        memcpy(copy, text, size);
    return copy;
}

// The parameter set's own allocations (operator new) throw when they fail.
// The C++ runtime's operator delete frees with free().
void *operator new(size_t size)
{
    if (fails_now(new_countdown))
        throw std::bad_alloc();
    void *block = malloc(size != 0 ? size : 1);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

namespace {

class AllocationFailure : public Hal {
protected:
    void TearDown() override
    {
        calloc_countdown = -1;
        strdup_countdown = -1;
        new_countdown = -1;
    }
};

TEST_F(AllocationFailure, DeviceRecord)
{
    hw_device_t *device = reinterpret_cast<hw_device_t *>(0x1234);
    FdCapture log(2);
    calloc_countdown = 0;
    EXPECT_EQ(camera->common.methods->open(&camera->common, "0", &device), -12);
    calloc_countdown = -1;
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(log.text(), "E/Quillet: camera_device allocation fail\n");
    EXPECT_EQ(ctl->open_calls, 0);
}

TEST_F(AllocationFailure, OperationTableClosesTheVendorDevice)
{
    hw_device_t *device = reinterpret_cast<hw_device_t *>(0x1234);
    FdCapture log(2);
    calloc_countdown = 1;  // the record, then the table
    EXPECT_EQ(camera->common.methods->open(&camera->common, "1", &device), -12);
    calloc_countdown = -1;
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(log.text(), "E/Quillet: camera_ops allocation fail\n");
    EXPECT_EQ(ctl->open_calls, 1);
    EXPECT_EQ(ctl->close_calls, 1);
}

// What the camera service of 5.0 to 7.1 does with the answer: a String8 of
// it (which aborts on NULL here, as the platform's crashes), then put.
std::string as_the_service_reads(camera_device_t *device)
{
    char *params = device->ops->get_parameters(device);
    android::String8 text(params);
    device->ops->put_parameters(device, params);
    return std::string(static_cast<const char *>(text));
}

TEST_F(AllocationFailure, ParameterCopyOnGetStillPutsTheVendorStringBack)
{
    camera_device_t *device = open_ok("0");
    FdCapture log(2);
    strdup_countdown = 1;  // the vendor's own copy, then the wrapper's
    EXPECT_EQ(as_the_service_reads(device), "");
    strdup_countdown = -1;
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_PUT_PARAMETERS], 1);
    EXPECT_EQ(ctl->live_parameter_strings, 0);
    EXPECT_EQ(log.text(), "E/Quillet: camera_fixup_getparams: parameter copy allocation fail\n");
    close(device);
}

// Not even an empty string can be had: a static one, which put does not
// free (the allocator would abort on it).
TEST_F(AllocationFailure, NoCopyAtAllStillAnswersEmptyParameters)
{
    camera_device_t *device = open_ok("0");
    ctl->get_returns_null = 1;
    strdup_fails = true;
    char *params = device->ops->get_parameters(device);
    char *again = device->ops->get_parameters(device);
    strdup_fails = false;
    ASSERT_NE(params, nullptr);
    EXPECT_STREQ(params, "");
    EXPECT_EQ(again, params);
    device->ops->put_parameters(device, params);
    device->ops->put_parameters(device, again);
    EXPECT_EQ(as_the_service_reads(device), "");
    ctl->get_returns_null = 0;
    close(device);
}

TEST_F(AllocationFailure, ParameterCopyOnSetSkipsTheVendor)
{
    camera_device_t *device = open_ok("0");
    FdCapture log(2);
    strdup_countdown = 0;
    EXPECT_EQ(device->ops->set_parameters(device, "scene-mode=night"), -12);
    strdup_countdown = -1;
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_SET_PARAMETERS], 0);
    EXPECT_EQ(log.text(), "D/Quillet: Fixup: Hdr disabled\n"
                          "E/Quillet: camera_fixup_setparams: parameter copy allocation fail\n");
    close(device);
}

TEST_F(AllocationFailure, ThrowingParameterSetOnGetStillPutsTheVendorStringBack)
{
    camera_device_t *device = open_ok("0");
    FdCapture log(2);
    new_countdown = 0;
    char *params = device->ops->get_parameters(device);
    new_countdown = -1;
    ASSERT_NE(params, nullptr);
    EXPECT_STREQ(params, "");
    device->ops->put_parameters(device, params);
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_PUT_PARAMETERS], 1);
    EXPECT_EQ(ctl->live_parameter_strings, 0);
    EXPECT_EQ(log.text(), "E/Quillet: camera_fixup_getparams: parameter copy allocation fail\n");
    close(device);
}

TEST_F(AllocationFailure, ThrowingParameterSetOnSetSkipsTheVendor)
{
    camera_device_t *device = open_ok("0");
    FdCapture log(2);
    new_countdown = 0;
    int rv = device->ops->set_parameters(device, "scene-mode=night;picture-size=4128x3096");
    new_countdown = -1;
    EXPECT_EQ(rv, -12);
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_SET_PARAMETERS], 0);
    EXPECT_EQ(log.text(), "E/Quillet: camera_fixup_setparams: parameter copy allocation fail\n");
    close(device);
}

}  // namespace
