// A host stand-in for the camera service, to check quillet's rewrites without
// a phone: loads "camera" through hw_get_module, lists the cameras, opens
// each, shows the parameters as the service sees them, asks for the "hdr"
// scene mode with a recording hint, shows what the vendor received, and
// closes everything. HAL_LIBRARY_PATH defaults to the build's module folder.
//
// With --generation N it makes the calls that generation's camera service or
// provider makes: 6.0 to 7.1 first probe every camera for its flash, 5.0 to
// 7.1 read get_parameters' answer as a String8 (which aborts on NULL, as the
// service dies of it) and end a session with release, then close; 8.0 to 11
// open through the legacy provider (set_callbacks, get_parameters, whose NULL
// it turns into "") and close without release. From 12 on nothing serves a
// HAL1 device. With --variant vendor it loads the vendor variant (from 8.1,
// for VNDK devices) from its own module folder instead of the system one.
// Each variant is selected as a device selects it, by ro.hardware.camera
// (quillet or quillet_vendor), which the host loader reads from the
// environment.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <utils/String8.h>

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

// Which calls a generation's camera service (or provider) makes.
struct Generation {
    const char *name;
    bool flash_probe;         // 6.0-7.1: every camera probed at start
    bool flash_mode_if_listed; // 7.x: flash-mode=off only where the key is there
    bool provider;            // 8.0-11: the legacy camera provider
    bool serves_hal1;
    bool vendor_variant;      // 8.1-11: the vendor-available parameter class exists
};

const Generation kGenerations[] = {
    {"5.0", false, false, false, true, false}, {"5.1", false, false, false, true, false},
    {"6.0", true, false, false, true, false},  {"7.0", true, true, false, true, false},
    {"7.1", true, true, false, true, false},   {"8.0", false, false, true, true, false},
    {"8.1", false, false, true, true, true},   {"9", false, false, true, true, true},
    {"10", false, false, true, true, true},    {"11", false, false, true, true, true},
    {"12", false, false, false, false, false}, {"12L", false, false, false, false, false},
    {"13", false, false, false, false, false}, {"14", false, false, false, false, false},
    {"15", false, false, false, false, false}, {"16", false, false, false, false, false},
};

const Generation *generation = nullptr;  // none: the plain session

void step(const char *call)
{
    if (generation != nullptr)
        printf("  -> %s\n", call);
}

// get_parameters, read as the generation reads it: 5.0-7.1 build a String8
// of the answer (NULL kills the service; here it aborts), the provider
// takes NULL as "".
android::CameraParameters read_parameters(camera_device_t *device, bool *ok)
{
    android::CameraParameters params;
    step("get_parameters");
    char *text = device->ops->get_parameters(device);
    *ok = text != nullptr;
    if (generation != nullptr && !generation->provider) {
        android::String8 service_copy(text);
        params.unflatten(service_copy);
    } else if (text) {
        params.unflatten(android::String8(text));
    }
    if (text)
        device->ops->put_parameters(device, text);
    return params;
}

void no_notify(int32_t, int32_t, int32_t, void *) {}
void no_data(int32_t, const camera_memory_t *, unsigned int, camera_frame_metadata_t *, void *) {}
void no_timestamp(int64_t, int32_t, const camera_memory_t *, unsigned int, void *) {}
camera_memory_t *no_memory(int, size_t, unsigned int, void *) { return nullptr; }

void set_callbacks(camera_device_t *device)
{
    step("set_callbacks");
    device->ops->set_callbacks(device, no_notify, no_data, no_timestamp, no_memory, nullptr);
}

// The end of a session: release before close, except through the provider.
int end_session(hw_device_t *common)
{
    auto *device = reinterpret_cast<camera_device_t *>(common);
    if (generation == nullptr || !generation->provider) {
        step("release");
        device->ops->release(device);
    }
    step("close");
    return common->close(common);
}

hw_device_t *open_camera(const camera_module_t *module, int id)
{
    std::string name = std::to_string(id);
    hw_device_t *common = nullptr;
    step("open");
    int rv = module->common.methods->open(&module->common, name.c_str(), &common);
    if (rv != 0 || common == nullptr) {
        printf("  open failed: %d\n", rv);
        return nullptr;
    }
    return common;
}

// 6.0-7.1 at service start: open every camera, read its preview sizes and
// turn its flash off with a preview window set, then release and close it.
bool flash_probe(const camera_module_t *module, int id)
{
    printf("\ncamera %d: flash probe\n", id);
    hw_device_t *common = open_camera(module, id);
    if (common == nullptr)
        return false;
    auto *device = reinterpret_cast<camera_device_t *>(common);
    set_callbacks(device);
    bool ok = true;
    android::CameraParameters params = read_parameters(device, &ok);
    ok = ok && params.get("preview-size-values") != nullptr;
    preview_stream_ops window{};
    step("set_preview_window(window)");
    device->ops->set_preview_window(device, &window);
    if (!generation->flash_mode_if_listed || params.get("flash-mode") != nullptr) {
        params.set("flash-mode", "off");
        step("set_parameters(flash-mode=off)");
        device->ops->set_parameters(device, params.flatten());
    }
    step("stop_preview");
    device->ops->stop_preview(device);
    step("set_preview_window(NULL)");
    device->ops->set_preview_window(device, nullptr);
    int rv = end_session(common);
    printf("  probed: preview sizes %s, closed %d\n", ok ? "listed" : "MISSING", rv);
    return ok && rv == 0;
}

bool exercise(const camera_module_t *module, int id, const vendor_camera_control *control)
{
    camera_info info{};
    int rv = module->get_camera_info(id, &info);
    printf("\ncamera %d: info %d, facing %s, orientation %d\n", id, rv,
           info.facing == CAMERA_FACING_FRONT ? "front" : "back", info.orientation);

    hw_device_t *common = open_camera(module, id);
    if (common == nullptr)
        return false;
    auto *device = reinterpret_cast<camera_device_t *>(common);
    if (generation != nullptr)
        set_callbacks(device);

    bool ok = true;
    android::CameraParameters params = read_parameters(device, &ok);
    show("parameters as the service sees them", params, kServiceKeys, 4);

    params.set("scene-mode", "hdr");
    params.set("recording-hint", "true");
    params.set("auto-exposure-lock", "true");
    step("set_parameters");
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

    rv = end_session(common);
    printf("  closed: %d\n", rv);
    return ok && again_ok && rv == 0;
}

// Each folder of a colon-separated list that lies under the working
// folder, relative to it, so that the output reads the same on every
// machine.
std::string shown_paths(const std::string &list)
{
    char *cwd = getcwd(nullptr, 0);
    std::string under = cwd != nullptr ? std::string(cwd) + "/" : std::string();
    free(cwd);
    std::string shown;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        std::string path = list.substr(start, end - start);
        if (!under.empty() && path.compare(0, under.size(), under) == 0 && path.size() > under.size())
            path = path.substr(under.size());
        shown += (start == 0 ? "" : ":") + path;
        start = end + 1;
    }
    return shown;
}

// The file a module was loaded from, without its folder.
std::string module_file(const hw_module_t *module)
{
    Dl_info info{};
    if (dladdr(module, &info) == 0 || info.dli_fname == nullptr)
        return "(unknown file)";
    const char *slash = strrchr(info.dli_fname, '/');
    return slash != nullptr ? slash + 1 : info.dli_fname;
}

const Generation *find_generation(const char *name)
{
    for (const Generation &g : kGenerations)
        if (strcmp(g.name, name) == 0)
            return &g;
    return nullptr;
}

// --generation N and --variant system|vendor, each at most once, in any order.
bool parse_arguments(int argc, char **argv, bool *vendor_variant)
{
    bool generation_given = false, variant_given = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--generation") == 0 && !generation_given) {
            generation_given = true;
            generation = find_generation(argv[i + 1]);
            if (generation == nullptr)
                return false;
        } else if (strcmp(argv[i], "--variant") == 0 && !variant_given) {
            variant_given = true;
            *vendor_variant = strcmp(argv[i + 1], "vendor") == 0;
            if (!*vendor_variant && strcmp(argv[i + 1], "system") != 0)
                return false;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char **argv)
{
    bool vendor_variant = false;
    if (!parse_arguments(argc, argv, &vendor_variant)) {
        fprintf(stderr, "usage: %s [--generation 5.0|5.1|6.0|7.0|7.1|8.0|8.1|9|10|11|12|12L|13|"
                        "14|15|16] [--variant system|vendor]\n", argv[0]);
        return 2;
    }
    if (generation != nullptr && !generation->serves_hal1) {
        printf("generation %s: no camera service or provider serves a HAL1 device from 12 on: "
               "nothing loads quillet\n", generation->name);
        return 1;
    }
    if (generation != nullptr && vendor_variant && !generation->vendor_variant) {
        printf("generation %s: no vendor variant: the vendor-available parameter class it "
               "builds with comes with 8.1\n", generation->name);
        return 1;
    }
    if (generation != nullptr)
        printf("generation %s: %s\n", generation->name,
               generation->provider ? "the legacy camera provider" : "the camera service");
    printf("variant: %s\n", vendor_variant ? "vendor" : "system");
    const char *selected = vendor_variant ? KQ_VENDOR_CAMERA_VARIANT : KQ_SYSTEM_CAMERA_VARIANT;
    setenv("ro.hardware.camera", selected, 1);
    printf("ro.hardware.camera=%s\n", selected);
    setenv("HAL_LIBRARY_PATH", vendor_variant ? KQ_VENDOR_HAL_DIR : KQ_HAL_DIR, 0);
    printf("HAL_LIBRARY_PATH=%s\n", shown_paths(getenv("HAL_LIBRARY_PATH")).c_str());
    const hw_module_t *common = nullptr;
    int rv = hw_get_module(CAMERA_HARDWARE_MODULE_ID, &common);
    if (rv != 0) {
        fprintf(stderr, "no \"camera\" module: %d\n", rv);
        return 1;
    }
    auto *module = reinterpret_cast<const camera_module_t *>(common);
    printf("module \"%s\" from %s: %s, by %s, api %u\n", common->id, module_file(common).c_str(),
           common->name, common->author, common->module_api_version);
    /* Where the selected file is missing, the loader falls back on
     * camera.default.so, as a device's does: that is not the variant asked. */
    const std::string wanted = std::string("camera.") + selected + ".so";
    if (module_file(common) != wanted) {
        printf("\nFAILED: the %s variant is %s, which no folder of HAL_LIBRARY_PATH holds\n",
               vendor_variant ? "vendor" : "system", wanted.c_str());
        return 1;
    }

    int cameras = module->get_number_of_cameras();
    printf("%d cameras\n", cameras);
    const vendor_camera_control *control = vendor_control();
    bool ok = cameras > 0;
    for (int id = 0; generation != nullptr && generation->flash_probe && id < cameras; ++id)
        ok = flash_probe(module, id) && ok;
    for (int id = 0; id < cameras; ++id)
        ok = exercise(module, id, control) && ok;
    if (control != nullptr && generation != nullptr)
        printf("\nvendor calls: open %d, close %d, set_callbacks %d, release %d, "
               "set_preview_window %d, stop_preview %d\n",
               control->open_calls, control->close_calls, control->calls[VENDOR_SLOT_SET_CALLBACKS],
               control->calls[VENDOR_SLOT_RELEASE], control->calls[VENDOR_SLOT_SET_PREVIEW_WINDOW],
               control->calls[VENDOR_SLOT_STOP_PREVIEW]);
    printf("\n%s\n", ok ? "all cameras handled" : "FAILED");
    return ok ? 0 : 1;
}
