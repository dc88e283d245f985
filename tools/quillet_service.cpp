// A host stand-in for the camera service, to check quillet's rewrites without
// a phone: loads "camera" through hw_get_module, lists the cameras, opens
// each, shows the parameters as the service sees them, asks for the "hdr"
// scene mode with a recording hint, shows what the vendor received, and
// closes everything. HAL_LIBRARY_PATH defaults to the build's module folder.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <camera/CameraParameters.h>
#include <hardware/camera.h>

#include "vendor_camera_control.h"

namespace {

const char *const kServiceKeys[] = {"scene-mode-values", "video-snapshot-supported", "scene-mode",
                                    "ae-bracket-hdr"};
const char *const kVendorKeys[] = {"scene-mode",         "ae-bracket-hdr",         "scene-detect",
                                   "antibanding",        "auto-exposure",          "denoise",
                                   "auto-exposure-lock", "auto-whitebalance-lock", "camera-mode",
                                   "power-mode",         "picture-size",           "video-size"};

void show(const char *heading, const android::CameraParameters &params, const char *const *keys,
          size_t key_count)
{
    printf("  %s\n", heading);
    for (size_t i = 0; i < key_count; ++i) {
        const char *value = params.get(keys[i]);
        printf("    %-24s %s\n", keys[i], value ? value : "(absent)");
    }
}

// The sample vendor module reports what it received; a real one does not.
const vendor_camera_control *vendor_control()
{
    const hw_module_t *vendor = nullptr;
    if (hw_get_module("vendor-camera", &vendor) != 0)
        return nullptr;
    return vendor_camera_control_of(vendor);
}

android::CameraParameters read_parameters(camera_device_t *device, bool *ok)
{
    android::CameraParameters params;
    char *text = device->ops->get_parameters(device);
    *ok = text != nullptr;
    if (text) {
        params.unflatten(android::String8(text));
        device->ops->put_parameters(device, text);
    }
    return params;
}

bool exercise(const camera_module_t *module, int id, const vendor_camera_control *control)
{
    camera_info info{};
    int rv = module->get_camera_info(id, &info);
    printf("\ncamera %d: info %d, facing %s, orientation %d\n", id, rv,
           info.facing == CAMERA_FACING_FRONT ? "front" : "back", info.orientation);

    std::string name = std::to_string(id);
    hw_device_t *common = nullptr;
    rv = module->common.methods->open(&module->common, name.c_str(), &common);
    if (rv != 0 || common == nullptr) {
        printf("  open failed: %d\n", rv);
        return false;
    }
    auto *device = reinterpret_cast<camera_device_t *>(common);

    bool ok = true;
    android::CameraParameters params = read_parameters(device, &ok);
    show("parameters as the service sees them", params, kServiceKeys, 4);

    params.set("scene-mode", "hdr");
    params.set("recording-hint", "true");
    params.set("auto-exposure-lock", "true");
    rv = device->ops->set_parameters(device, params.flatten());
    printf("  set scene-mode=hdr, recording-hint=true, auto-exposure-lock=true: %d\n", rv);
    ok = ok && rv == 0;
    if (control) {
        android::CameraParameters received(android::String8(control->last_set_parameters));
        show("what the vendor received", received, kVendorKeys,
             sizeof(kVendorKeys) / sizeof(kVendorKeys[0]));
    } else {
        printf("  (this vendor module does not report what it received)\n");
    }

    bool again_ok = true;
    android::CameraParameters again = read_parameters(device, &again_ok);
    show("parameters read back", again, kServiceKeys, 4);

    rv = common->close(common);
    printf("  closed: %d\n", rv);
    return ok && again_ok && rv == 0;
}

}  // namespace

int main()
{
    setenv("HAL_LIBRARY_PATH", KQ_HAL_DIR, 0);
    printf("HAL_LIBRARY_PATH=%s\n", getenv("HAL_LIBRARY_PATH"));
    const hw_module_t *common = nullptr;
    int rv = hw_get_module(CAMERA_HARDWARE_MODULE_ID, &common);
    if (rv != 0) {
        fprintf(stderr, "no \"camera\" module: %d\n", rv);
        return 1;
    }
    auto *module = reinterpret_cast<const camera_module_t *>(common);
    printf("module \"%s\": %s, by %s, api %u\n", common->id, common->name, common->author,
           common->module_api_version);

    int cameras = module->get_number_of_cameras();
    printf("%d cameras\n", cameras);
    const vendor_camera_control *control = vendor_control();
    bool ok = cameras > 0;
    for (int id = 0; id < cameras; ++id)
        ok = exercise(module, id, control) && ok;
    printf("\n%s\n", ok ? "all cameras handled" : "FAILED");
    return ok ? 0 : 1;
}
