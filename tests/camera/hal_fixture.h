// Loads quillet ("camera") and the sample vendor module ("vendor-camera")
// through hw_get_module, as the camera service does.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <hardware/camera.h>

#include "vendor_camera_control.h"

class Hal : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("HAL_LIBRARY_PATH", KQ_HAL_DIR, 0);  // unless a run names the vendor variant's
        const hw_module_t *module = nullptr;
        ASSERT_EQ(hw_get_module("camera", &module), 0);
        camera = reinterpret_cast<const camera_module_t *>(module);
        ASSERT_EQ(hw_get_module("vendor-camera", &module), 0);
        vendor = reinterpret_cast<const camera_module_t *>(module);
        ctl = vendor_camera_control_of(&vendor->common);
        reset = reinterpret_cast<void (*)()>(dlsym(vendor->common.dso, "vendor_camera_reset"));
        ASSERT_NE(ctl, nullptr);
        ASSERT_NE(reset, nullptr);
    }

    void SetUp() override { reset(); }

    // Opens a camera through the module's methods; the result code goes to rv.
    camera_device_t *open(const char *id, int *rv = nullptr)
    {
        hw_device_t *device = nullptr;
        int result = camera->common.methods->open(&camera->common, id, &device);
        if (rv)
            *rv = result;
        return reinterpret_cast<camera_device_t *>(device);
    }

    camera_device_t *open_ok(const char *id)
    {
        int rv = -1;
        camera_device_t *device = open(id, &rv);
        EXPECT_EQ(rv, 0);
        EXPECT_NE(device, nullptr);
        return device;
    }

    static int close(camera_device_t *device) { return device->common.close(&device->common); }

    template <typename Function>
    static Function exported(const char *name)
    {
        return reinterpret_cast<Function>(dlsym(camera->common.dso, name));
    }

    static inline const camera_module_t *camera = nullptr;
    static inline const camera_module_t *vendor = nullptr;
    static inline vendor_camera_control *ctl = nullptr;
    static inline void (*reset)() = nullptr;
};

// Opens one camera for the test and closes it afterwards.
class OpenCamera : public Hal {
protected:
    void SetUp() override
    {
        Hal::SetUp();
        device = open_ok("0");
        ASSERT_NE(device, nullptr);
        vendor_device = ctl->last_opened;
    }
    void TearDown() override
    {
        if (device)
            close(device);
    }
    camera_device_t *device = nullptr;
    camera_device_t *vendor_device = nullptr;
};
