// quillet with no vendor module to load: run as a process of its own, since
// a loaded vendor module stays loaded for the life of the process.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <hardware/camera.h>

#include "capture.h"

namespace {

TEST(NoVendorModule, EveryEntryAnswersAndTriesAgain)
{
    setenv("HAL_LIBRARY_PATH", KQ_HAL_WITHOUT_VENDOR_DIR, 1);
    const hw_module_t *module = nullptr;
    ASSERT_EQ(hw_get_module("camera", &module), 0);
    auto camera = reinterpret_cast<const camera_module_t *>(module);

    const char failed[] = "E/Quillet: failed to open vendor camera module\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        FdCapture log(2);
        EXPECT_EQ(camera->get_number_of_cameras(), 0);
        camera_info info;
        info.facing = 77;
        EXPECT_EQ(camera->get_camera_info(0, &info), 0);
        EXPECT_EQ(info.facing, 77);
        hw_device_t *sentinel = reinterpret_cast<hw_device_t *>(0x1234);
        hw_device_t *device = sentinel;
        EXPECT_EQ(module->methods->open(module, "0", &device), -22);
        EXPECT_EQ(device, sentinel);
        EXPECT_EQ(log.text(), std::string(failed) + failed + failed);
    }
}

}  // namespace
