// Parameters through quillet on a realistic 150-key string, beside the
// vendor's own call alone and a bare strdup + free of the same string.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <camera/CameraParameters.h>
#include <hardware/camera.h>
#include <log/log.h>

#include "vendor_camera_control.h"

namespace {

// The device quillet hands out, the vendor device it opened underneath, the sample module's
// control record, and the text both get benchmarks return.
struct Setup {
    camera_device_t *wrapper = nullptr;
    camera_device_t *vendor = nullptr;
    vendor_camera_control *control = nullptr;
    std::string params;
};

// The sample vendor's back-camera string, extended to 150 keys and sorted by
// key, as a vendor that flattens its own parameter set gives it.
std::string realistic_parameters(const char *vendor_text)
{
    std::vector<std::string> pairs;
    std::string text = vendor_text;
    // Splits on ';' into pairs; a trailing ';' adds no pair, while ';;' adds an empty one.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        pairs.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Pads with made-up pairs up to 150: vendor-tuning-0=0, vendor-tuning-1=7 and so on; a text
    // that already has 150 gets none.
    for (int i = 0; pairs.size() < 150; ++i)
        pairs.push_back("vendor-tuning-" + std::to_string(i) + "=" + std::to_string(i * 7));
    auto key_of = [](const std::string &pair) { return pair.substr(0, pair.find('=')); };
    // Compares keys only, and std::sort is not stable, so pairs with the same key may come out in
    // either order.
    std::sort(pairs.begin(), pairs.end(),
              [&](const std::string &a, const std::string &b) { return key_of(a) < key_of(b); });
    std::string flat;
    for (const std::string &pair : pairs)
        flat += (flat.empty() ? "" : ";") + pair;
    return flat;
}

Setup &setup()
{
    // A static initialised by a lambda runs once even with several threads; if it throws, the next
    // call to setup tries again.
    static Setup s = [] {
        Setup s;
        // Points hw_get_module at KQ_HAL_DIR, so both the quillet module and the sample vendor
        // module come from there.
        setenv("HAL_LIBRARY_PATH", KQ_HAL_DIR, 1);
        const hw_module_t *camera = nullptr, *vendor = nullptr;
        if (hw_get_module("camera", &camera) != 0 || hw_get_module("vendor-camera", &vendor) != 0)
            throw std::runtime_error("modules not found in " KQ_HAL_DIR);
        // A module without this export is not taken for the sample vendor.
        auto defaults = reinterpret_cast<const char *(*)(int)>(
            dlsym(vendor->dso, "vendor_camera_default_parameters"));
        s.control = vendor_camera_control_of(vendor);
        if (s.control == nullptr || defaults == nullptr)
            throw std::runtime_error("not the sample vendor module");
        hw_device_t *device = nullptr;
        if (camera->methods->open(camera, "0", &device) != 0)
            throw std::runtime_error("open failed");
        s.wrapper = reinterpret_cast<camera_device_t *>(device);
        // The sample's open_device records the device it made, which is the one the wrapper opened
        // underneath.
        s.vendor = s.control->last_opened;
        s.params = realistic_parameters(defaults(0));
        // Makes the vendor's get_parameters copy this text instead of the device's own, so every
        // get returns the 150-key string.
        s.control->parameters_text = s.params.c_str();
        return s;
    }();
    return s;
}

void BM_StrdupFree(benchmark::State &state)
{
    const std::string &params = setup().params;
    for (auto _ : state) {
        char *copy = strdup(params.c_str());
        benchmark::DoNotOptimize(copy);
        free(copy);
    }
    // Reported as a counter: the string's length, not a throughput.
    state.counters["bytes"] = static_cast<double>(params.size());
}

void BM_VendorGet(benchmark::State &state)
{
    camera_device_t *vendor = setup().vendor;
    for (auto _ : state) {
        char *params = vendor->ops->get_parameters(vendor);
        benchmark::DoNotOptimize(params);
        // The vendor's put frees the copy its get made, so each iteration leaves nothing
        // allocated.
        vendor->ops->put_parameters(vendor, params);
    }
}

void BM_WrapperGet(benchmark::State &state)
{
    camera_device_t *wrapper = setup().wrapper;
    for (auto _ : state) {
        // Includes the vendor's get and put, parsing, the rewrite, flattening, a copy and a log
        // line.
        char *params = wrapper->ops->get_parameters(wrapper);
        benchmark::DoNotOptimize(params);
        wrapper->ops->put_parameters(wrapper, params);
    }
}

// The vendor's set alone: it copies the text into the control record and into the device's string.
void BM_VendorSet(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.vendor->ops->set_parameters(s.vendor, s.params.c_str()));
}

void BM_WrapperSet(benchmark::State &state)
{
    Setup &s = setup();
    // Adds the rewrite for the vendor, its flattened copy and that copy's free around the vendor's
    // set.
    for (auto _ : state)
        benchmark::DoNotOptimize(s.wrapper->ops->set_parameters(s.wrapper, s.params.c_str()));
}

// Parts of the wrapper's work, to show where its time goes.
void BM_LogLine(benchmark::State &state)
{
    // The same format and arguments as the wrapper's log line after a get.
    for (auto _ : state)
        __android_log_print(ANDROID_LOG_DEBUG, "Quillet", "%s: get parameters fixed up",
                            "camera_fixup_getparams");
}

void BM_ParseFlatten(benchmark::State &state)
{
    android::String8 text(setup().params.c_str());
    for (auto _ : state) {
        // A fresh object each round, as the wrapper builds one per call, so construction and
        // destruction are timed too.
        android::CameraParameters params;
        params.unflatten(text);
        benchmark::DoNotOptimize(params.flatten());
    }
}

BENCHMARK(BM_StrdupFree)->Name("params/strdup+free");
BENCHMARK(BM_LogLine)->Name("params/log_line");
BENCHMARK(BM_ParseFlatten)->Name("params/parse+flatten");
BENCHMARK(BM_VendorGet)->Name("params/vendor_get");
BENCHMARK(BM_WrapperGet)->Name("params/wrapper_get");
BENCHMARK(BM_VendorSet)->Name("params/vendor_set");
BENCHMARK(BM_WrapperSet)->Name("params/wrapper_set");

}  // namespace

BENCHMARK_MAIN();
