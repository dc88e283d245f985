// The vendor module's first load, asked for by several module entries at
// once before any open: it is loaded exactly once. A process of its own,
// since a loaded vendor module stays loaded for the life of the process.
// The test binary exports its own hw_get_module, which the module's calls
// reach first: it counts the vendor module's loads and holds each one a
// while, so that entries that did not wait for it would load it again.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <hardware/camera.h>

namespace {

std::atomic<int> vendor_loads(0);

}  // namespace

extern "C" __attribute__((visibility("default"))) int hw_get_module(const char *id,
                                                                   const hw_module_t **module)
{
    using real_fn = int (*)(const char *, const hw_module_t **);
    static const real_fn real = reinterpret_cast<real_fn>(
        dlsym(dlopen(KQ_LIBHARDWARE, RTLD_NOW | RTLD_GLOBAL), "hw_get_module"));
    if (strcmp(id, "vendor-camera") == 0) {
        ++vendor_loads;
        usleep(100 * 1000);
    }
    return real(id, module);
}

namespace {

TEST(FirstLoad, FromConcurrentEntriesLoadsTheVendorModuleOnce)
{
    setenv("HAL_LIBRARY_PATH", KQ_HAL_DIR, 0);  // unless a run names the vendor variant's
    const hw_module_t *module = nullptr;
    ASSERT_EQ(hw_get_module("camera", &module), 0);
    auto camera = reinterpret_cast<const camera_module_t *>(module);
    ASSERT_EQ(vendor_loads, 0);

    const int threads = 8;
    std::atomic<int> waiting(threads);
    std::vector<int> counts(threads), infos(threads);
    std::vector<std::thread> entries;
    for (int i = 0; i < threads; ++i) {
        entries.emplace_back([&, i] {
            for (--waiting; waiting > 0;)
                std::this_thread::yield();
            camera_info info{};
            if (i % 2 == 0) {
                counts[i] = camera->get_number_of_cameras();
                infos[i] = camera->get_camera_info(1, &info);
            } else {
                infos[i] = camera->get_camera_info(1, &info);
                counts[i] = camera->get_number_of_cameras();
            }
        });
    }
    for (std::thread &t : entries)
        t.join();
    EXPECT_EQ(vendor_loads, 1);
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(counts[i], 2) << "thread " << i;
        EXPECT_EQ(infos[i], 0) << "thread " << i;
    }
}

}  // namespace
