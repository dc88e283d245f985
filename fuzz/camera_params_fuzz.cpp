// Camera parameter strings both ways through quillet, loaded as the camera
// service loads it, over the sample vendor module; and the parameter set's
// own round trip.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <camera/CameraParameters.h>
#include <hardware/camera.h>

#include "vendor_camera_control.h"

namespace {

// device is opened once in LLVMFuzzerInitialize and reused by every input. control is the sample
// vendor module's record: parameters_text steers what it returns, and last_set_parameters records
// what reached it.
camera_device_t *device;
vendor_camera_control *control;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Set before either hw_get_module call so that both module lookups search KQ_HAL_DIR.
    setenv("HAL_LIBRARY_PATH", KQ_HAL_DIR, 1);
    const hw_module_t *camera = nullptr, *vendor = nullptr;
    if (hw_get_module("camera", &camera) != 0 || hw_get_module("vendor-camera", &vendor) != 0)
        abort();
    control = vendor_camera_control_of(vendor);
    if (control == nullptr)
        abort();
    hw_device_t *common = nullptr;
    // The camera is opened through the "camera" module. The vendor module is only consulted for
    // its control record, which shows what the device's calls delivered to it.
    if (camera->methods->open(camera, "0", &common) != 0)
        abort();
    device = reinterpret_cast<camera_device_t *>(common);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);

    // One parse and flatten must give a fixed point: parsing the flat text again must flatten to
    // the identical string.
    android::CameraParameters once(android::String8(text.c_str()));
    android::String8 flat = once.flatten();
    android::CameraParameters twice(flat);
    if (strcmp(twice.flatten(), flat) != 0)
        abort();

    // While parameters_text is set, the vendor module's get_parameters returns a copy of it. The
    // offered string must still carry video-snapshot-supported, though the input need not contain
    // it.
    control->parameters_text = text.c_str();
    char *offered = device->ops->get_parameters(device);
    if (offered == nullptr)
        abort();
    android::CameraParameters view{android::String8(offered)};
    if (view.get("video-snapshot-supported") == nullptr)
        abort();
    // Handing the string back keeps the vendor's count of unreturned strings balanced. The pointer
    // is cleared because text dies when this call returns.
    device->ops->put_parameters(device, offered);
    control->parameters_text = nullptr;

    // Whatever the input held, the text that reached the vendor module must carry a camera-mode of
    // "0" or "1".
    device->ops->set_parameters(device, text.c_str());
    android::CameraParameters received{android::String8(control->last_set_parameters)};
    const char *mode = received.get("camera-mode");
    if (mode == nullptr || (strcmp(mode, "0") != 0 && strcmp(mode, "1") != 0))
        abort();
    return 0;
}
