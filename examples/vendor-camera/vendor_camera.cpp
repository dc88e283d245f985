// A sample vendor camera HAL module ("vendor-camera") for host tests and the
// camera-service harness: a configurable number of cameras, each with a
// realistic parameter string, devices with all 23 operations, and a control
// record (vendor_camera_control.h) that steers it and records what it saw.
#include "vendor_camera_control.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// The one record for the whole module: every device and module entry reads its steering fields and
// writes its observations here, and vendor_camera_get_control hands it out.
struct vendor_camera_control control;

// Observations are stored atomically: the camera service calls from many threads.
void count(int *counter)
{
    // Relaxed order is enough: a counter only has to lose no increment, not order itself against
    // other fields.
    __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

template <typename T>
void remember(T &field, T value)
{
    // The builtin accepts integers and pointers, which covers every type stored through here.
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// base comes first, so a camera_device_t or hw_device_t pointer from this module is also the
// vendor_device's address, which device_of and close_device rely on.
struct vendor_device {
    camera_device_t base;
    int camera_id;
    // Each device owns a copy of the operations, so blanking slots for one device leaves the
    // others whole.
    camera_device_ops_t ops;
    // The text get_parameters copies unless control.parameters_text is set; set_parameters
    // replaces it.
    std::string parameters;
};

vendor_device *device_of(camera_device_t *device)
{
    return reinterpret_cast<vendor_device *>(device);
}

// Records the call and returns the configured result.
int called(camera_device_t *device, vendor_camera_slot slot)
{
    // calls is indexed by slot, one counter per operation.
    count(&control.calls[slot]);
    remember(control.last_device, device);
    // Every operation answers the same slot_result; the void ones drop it.
    return control.slot_result;
}

// ---- parameters ----

const char *const kCommonParameters[] = {
    "antibanding=off", "antibanding-values=off,50hz,60hz,auto", "auto-exposure=frame-average",
    "auto-exposure-values=frame-average,center-weighted,spot-metering,center-weighted",
    "auto-exposure-lock=false", "auto-exposure-lock-supported=true",
    "auto-whitebalance-lock=false", "auto-whitebalance-lock-supported=true",
    "ae-bracket-hdr=Off", "ae-bracket-hdr-values=Off,HDR,AE-Bracket", "brightness-step=1",
    "camera-mode=0", "capture-burst-interval=1", "capture-burst-interval-supported=true",
    "contrast=5", "contrast-max=10", "contrast-min=0", "denoise=denoise-off",
    "denoise-values=denoise-off,denoise-on", "effect=none",
    "effect-values=none,mono,negative,solarize,sepia,posterize,whiteboard,blackboard,aqua",
    "exposure-compensation=0", "exposure-compensation-step=0.166667",
    "face-detection=off", "face-detection-values=off,on", "flash-mode=off",
    "flash-mode-values=off,auto,on,torch,red-eye", "focal-length=3.69", "focus-areas=(0,0,0,0,0)",
    "focus-distances=0.100000,0.150000,0.200000", "focus-mode=auto",
    "focus-mode-values=auto,infinity,macro,continuous-video,continuous-picture",
    "hfr-size-values=800x480,640x480", "histogram=disable", "histogram-values=enable,disable",
    "horizontal-view-angle=62.9", "iso=auto", "iso-values=auto,ISO_HJR,ISO100,ISO200,ISO400,ISO800,ISO1600",
    "jpeg-quality=85", "jpeg-thumbnail-height=384", "jpeg-thumbnail-quality=90",
    "jpeg-thumbnail-size-values=512x288,480x288,432x288,512x384,352x288,0x0",
    "jpeg-thumbnail-width=512", "lensshade=enable", "lensshade-values=enable,disable",
    "luma-adaptation=3", "max-contrast=10", "max-exposure-compensation=12",
    "max-num-detected-faces-hw=5", "max-num-detected-faces-sw=0", "max-num-focus-areas=1",
    "max-num-metering-areas=9", "max-saturation=10", "max-sharpness=30", "max-zoom=59",
    "mce=enable", "mce-values=enable,disable", "metering-areas=(0,0,0,0,0)", "min-contrast=0",
    "min-exposure-compensation=-12", "min-saturation=0", "min-sharpness=0",
    "num-snaps-per-shutter=1", "picture-format=jpeg",
    "picture-format-values=jpeg,raw", "power-mode=Normal_Power",
    "power-mode-supported=true", "preferred-preview-size-for-video=1280x720",
    "preview-format=yuv420sp", "preview-format-values=yuv420sp,yuv420sp-adreno,yuv420p,nv12",
    "preview-fps-range=7500,30000",
    "preview-fps-range-values=(7500,30000),(8000,30000),(30000,30000)",
    "preview-frame-rate=30", "preview-frame-rate-mode=frame-rate-auto",
    "preview-frame-rate-modes=frame-rate-auto,frame-rate-fixed",
    "preview-frame-rate-values=7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30",
    "preview-size=640x480", "recording-hint=false", "redeye-reduction=disable",
    "redeye-reduction-values=enable,disable", "saturation=5", "scene-detect=off",
    "scene-detect-values=off,on", "scene-mode=auto",
    "scene-mode-values=auto,asd,action,portrait,landscape,night,night-portrait,theatre,beach,snow,"
    "sunset,steadyphoto,fireworks,sports,party,candlelight,backlight,flowers",
    "selectable-zone-af=auto", "selectable-zone-af-values=auto,spot-metering,center-weighted,frame-average",
    "sharpness=10", "skinToneEnhancement=0", "skinToneEnhancement-values=enable,disable",
    "smooth-zoom-supported=false", "touch-af-aec=touch-off", "touch-af-aec-values=touch-off,touch-on",
    "touch-index-aec=-1x-1", "touch-index-af=-1x-1", "vertical-view-angle=49.2",
    "video-frame-format=yuv420sp", "video-hfr=off", "video-hfr-values=off,60,90,120",
    "video-size=1920x1080", "video-snapshot-supported=false", "video-stabilization=false",
    "video-stabilization-supported=false", "video-zoom-support=true", "whitebalance=auto",
    "whitebalance-values=auto,incandescent,fluorescent,daylight,cloudy-daylight",
    "zoom=0", "zoom-ratios=100,102,104,107,109,112,114,117,120,123,125,128,131,135,138,141,"
    "144,148,151,155,158,162,166,170,174,178,182,186,190,195,200,204,209,214,219,224,229,"
    "235,240,246,251,257,263,270,276,282,289,296,303,310,317,324,332,340,348,356,364,373,"
    "381,390,400",
    "zoom-supported=true", "zsl=off", "zsl-values=off,on", "overlay-format=265",
    "denoise-strength=3", "flip-mode-values=off,flip-v,flip-h,flip-vh", "snapshot-burst-num=1",
    "continuous-af=caf-off", "continuous-af-values=caf-off,caf-on", "scene-detect-threshold=4",
    "ae-meter-speed=normal", "awb-speed=normal", "af-bracket=af-bracket-off",
    "af-bracket-values=af-bracket-off,af-bracket-on", "chroma-flash=chroma-flash-off",
    "chroma-flash-values=chroma-flash-off,chroma-flash-on", "dis=disable", "dis-values=enable,disable",
    "memory-color-enhancement=enable", "noise-reduction-mode=fast",
    "noise-reduction-mode-values=off,fast,high-quality", "sensor-mode=normal",
};

// Camera 1 gets kFrontSizes; every other id gets these.
const char *const kBackSizes[] = {
    "picture-size=4128x3096",
    "picture-size-values=4128x3096,4128x2322,3264x2448,3264x1836,2592x1944,2048x1536,"
    "1920x1080,1600x1200,1280x768,1280x720,1024x768,800x600,800x480,720x480,640x480,352x288,320x240",
    "preview-size-values=1920x1080,1440x1080,1280x960,1280x720,960x720,800x480,768x432,720x480,"
    "640x480,576x432,480x320,384x288,352x288,320x240,240x160,176x144",
    "video-size-values=3840x2160,1920x1080,1280x720,864x480,800x480,720x480,640x480,480x320,"
    "352x288,320x240,176x144",
    "sensor-orientation=90",
};

const char *const kFrontSizes[] = {
    "picture-size=2592x1944",
    "picture-size-values=2592x1944,2592x1458,1920x1080,1600x1200,1280x720,1024x768,800x600,640x480",
    "preview-size-values=1280x720,960x720,800x480,720x480,640x480,352x288,320x240",
    "video-size-values=1920x1080,1280x720,720x480,640x480,352x288,320x240",
    "sensor-orientation=270",
};

// Joins the common pairs, the size pairs and a final camera-id pair with ';' and no trailing
// separator; camera 0 gives "antibanding=off;...;sensor-orientation=90;camera-id=0".
std::string build_parameters(int camera_id)
{
    std::string text;
    auto add = [&text](const char *pair) {
        if (!text.empty())
            text += ';';
        text += pair;
    };
    for (const char *pair : kCommonParameters)
        add(pair);
    for (const char *pair : camera_id == 1 ? kFrontSizes : kBackSizes)
        add(pair);
    // The temporary string lives to the end of the statement, and add has copied it by then.
    add(("camera-id=" + std::to_string(camera_id)).c_str());
    return text;
}

// ---- device operations ----

int set_preview_window(camera_device_t *d, struct preview_stream_ops *window)
{
    remember(control.last_window, window);
    return called(d, VENDOR_SLOT_SET_PREVIEW_WINDOW);
}

void set_callbacks(camera_device_t *d, camera_notify_callback notify, camera_data_callback data,
                   camera_data_timestamp_callback data_timestamp, camera_request_memory get_memory,
                   void *user)
{
    remember(control.last_notify, notify);
    remember(control.last_data, data);
    remember(control.last_data_timestamp, data_timestamp);
    remember(control.last_get_memory, get_memory);
    remember(control.last_user, user);
    called(d, VENDOR_SLOT_SET_CALLBACKS);
}

void enable_msg_type(camera_device_t *d, int32_t msg_type)
{
    // Enable, disable and query share last_msg_type, so only the latest of the three is kept.
    remember(control.last_msg_type, msg_type);
    called(d, VENDOR_SLOT_ENABLE_MSG_TYPE);
}

void disable_msg_type(camera_device_t *d, int32_t msg_type)
{
    remember(control.last_msg_type, msg_type);
    called(d, VENDOR_SLOT_DISABLE_MSG_TYPE);
}

int msg_type_enabled(camera_device_t *d, int32_t msg_type)
{
    remember(control.last_msg_type, msg_type);
    return called(d, VENDOR_SLOT_MSG_TYPE_ENABLED);
}

int start_preview(camera_device_t *d) { return called(d, VENDOR_SLOT_START_PREVIEW); }
void stop_preview(camera_device_t *d) { called(d, VENDOR_SLOT_STOP_PREVIEW); }
int preview_enabled(camera_device_t *d) { return called(d, VENDOR_SLOT_PREVIEW_ENABLED); }

int store_meta_data_in_buffers(camera_device_t *d, int enable)
{
    remember(control.last_enable, enable);
    return called(d, VENDOR_SLOT_STORE_META_DATA_IN_BUFFERS);
}

int start_recording(camera_device_t *d) { return called(d, VENDOR_SLOT_START_RECORDING); }
void stop_recording(camera_device_t *d) { called(d, VENDOR_SLOT_STOP_RECORDING); }
int recording_enabled(camera_device_t *d) { return called(d, VENDOR_SLOT_RECORDING_ENABLED); }

void release_recording_frame(camera_device_t *d, const void *opaque)
{
    remember(control.last_frame, opaque);
    called(d, VENDOR_SLOT_RELEASE_RECORDING_FRAME);
}

int auto_focus(camera_device_t *d) { return called(d, VENDOR_SLOT_AUTO_FOCUS); }
int cancel_auto_focus(camera_device_t *d) { return called(d, VENDOR_SLOT_CANCEL_AUTO_FOCUS); }
int take_picture(camera_device_t *d) { return called(d, VENDOR_SLOT_TAKE_PICTURE); }
int cancel_picture(camera_device_t *d) { return called(d, VENDOR_SLOT_CANCEL_PICTURE); }

int set_parameters(camera_device_t *d, const char *params)
{
    // Longer text is cut to VENDOR_PARAMS_MAX - 1 characters; strncpy leaves no terminator when it
    // cuts, so the next line supplies one.
    strncpy(control.last_set_parameters, params, VENDOR_PARAMS_MAX - 1);
    control.last_set_parameters[VENDOR_PARAMS_MAX - 1] = '\0';
    // Later gets on this device return this text, unless parameters_text overrides it.
    device_of(d)->parameters = params;
    return called(d, VENDOR_SLOT_SET_PARAMETERS);
}

char *get_parameters(camera_device_t *d)
{
    called(d, VENDOR_SLOT_GET_PARAMETERS);
    // Simulates a vendor that gives no parameters; the call is still counted.
    if (control.get_returns_null)
        return NULL;
    // parameters_text, when set, overrides every device's own text.
    const char *text = control.parameters_text ? control.parameters_text
                                               : device_of(d)->parameters.c_str();
    char *copy = strdup(text);
    // Counts copies handed out and not yet put back; a balanced get and put leave it unchanged.
    if (copy != NULL)
        count(&control.live_parameter_strings);
    remember(control.last_get_returned, copy);
    return copy;
}

void put_parameters(camera_device_t *d, char *params)
{
    remember(control.last_put_received, params);
    // Stays true only while every put received the pointer the latest get returned: the put count
    // is raised only after this line, so the first put reads 0 and takes the comparison alone, and
    // one mismatch latches false until a reset.
    control.put_after_get_returned =
        (control.calls[VENDOR_SLOT_PUT_PARAMETERS] == 0 || control.put_after_get_returned) &&
        params == control.last_get_returned;
    // A NULL put is not counted down, and free ignores it.
    if (params != NULL)
        __atomic_fetch_sub(&control.live_parameter_strings, 1, __ATOMIC_RELAXED);
    free(params);
    called(d, VENDOR_SLOT_PUT_PARAMETERS);
}

int send_command(camera_device_t *d, int32_t cmd, int32_t arg1, int32_t arg2)
{
    remember(control.last_cmd, cmd);
    remember(control.last_arg1, arg1);
    remember(control.last_arg2, arg2);
    return called(d, VENDOR_SLOT_SEND_COMMAND);
}

void release(camera_device_t *d) { called(d, VENDOR_SLOT_RELEASE); }

int dump(camera_device_t *d, int fd)
{
    remember(control.last_fd, fd);
    return called(d, VENDOR_SLOT_DUMP);
}

// Positional initialisation: the order must follow camera_device_ops_t's fields, which is also the
// order clear_empty_slots numbers the slots in.
const camera_device_ops_t kOperations = {
    set_preview_window, set_callbacks,     enable_msg_type,  disable_msg_type,
    msg_type_enabled,   start_preview,     stop_preview,     preview_enabled,
    store_meta_data_in_buffers,            start_recording,  stop_recording,
    recording_enabled,  release_recording_frame,             auto_focus,
    cancel_auto_focus,  take_picture,      cancel_picture,   set_parameters,
    get_parameters,     put_parameters,    send_command,     release,
    dump,
};

void clear_empty_slots(camera_device_ops_t *ops)
{
    // Reads the operations as an array of pointers: bit n of control.empty_slots blanks the nth
    // pointer in field order.
    void **slots = reinterpret_cast<void **>(ops);
    // The size check rules out padding or any non-pointer field that would shift the slot
    // numbering.
    static_assert(sizeof(camera_device_ops_t) == VENDOR_SLOT_COUNT * sizeof(void *),
                  "one pointer per slot");
    for (int slot = 0; slot < VENDOR_SLOT_COUNT; ++slot)
        if (control.empty_slots & (1u << slot))
            slots[slot] = NULL;
}

// ---- module ----

int close_device(hw_device_t *device)
{
    count(&control.close_calls);
    // Deletes the device whatever close_result says, along with its operations copy and parameter
    // string.
    delete reinterpret_cast<vendor_device *>(device);
    return control.close_result;
}

int open_device(const hw_module_t *module, const char *id, hw_device_t **device)
{
    count(&control.open_calls);
    remember(control.last_open_id, id);
    // Runs before any configured failure is chosen, so a test can act in the middle of an open,
    // for instance by calling back into the module that is opening it.
    if (control.open_hook != NULL)
        control.open_hook();
    // A configured failure returns without writing *device.
    if (control.open_result != 0)
        return control.open_result;
    // Success with *device left as the caller set it, to exercise a caller's check for a missing
    // device.
    if (control.open_without_device)
        return 0;
    // atoi gives 0 for text that is not a number, so such an id opens camera 0 when it exists.
    int camera_id = atoi(id);
    // Ids from 0 to number_of_cameras - 1 are accepted; after a reset that is 0 and 1.
    if (camera_id < 0 || camera_id >= control.number_of_cameras)
        return -EINVAL;
    vendor_device *camera = new vendor_device();
    camera->base.common.tag = HARDWARE_DEVICE_TAG;
    camera->base.common.version = CAMERA_DEVICE_API_VERSION_1_0;
    camera->base.common.module = const_cast<hw_module_t *>(module);
    // With no_close_entry the device has no close, and nothing here will ever delete it.
    camera->base.common.close = control.no_close_entry ? NULL : close_device;
    camera->camera_id = camera_id;
    // Copies the shared table before clear_empty_slots edits it.
    camera->ops = kOperations;
    clear_empty_slots(&camera->ops);
    camera->base.ops = &camera->ops;
    camera->parameters = build_parameters(camera_id);
    // Lets a test reach the vendor device that a wrapper is holding.
    remember(control.last_opened, &camera->base);
    *device = &camera->base.common;
    return 0;
}

int get_number_of_cameras()
{
    count(&control.count_calls);
    return control.number_of_cameras;
}

int get_camera_info(int camera_id, struct camera_info *info)
{
    count(&control.info_calls);
    remember(control.last_info_id, camera_id);
    remember(control.last_info, info);
    // A configured failure comes before validation and leaves info untouched.
    if (control.info_result != 0)
        return control.info_result;
    if (camera_id < 0 || camera_id >= control.number_of_cameras || info == NULL)
        return -EINVAL;
    // Camera 1 faces front at 270 degrees, every other id back at 90, matching the
    // sensor-orientation pairs in the parameter text.
    info->facing = camera_id == 1 ? CAMERA_FACING_FRONT : CAMERA_FACING_BACK;
    info->orientation = camera_id == 1 ? 270 : 90;
    info->device_version = CAMERA_DEVICE_API_VERSION_1_0;
    return 0;
}

hw_module_methods_t methods = {open_device};

}  // namespace

extern "C" {

// Its id is the one quillet asks hw_get_module for; all later slots are listed as null.
__attribute__((visibility("default"))) camera_module_t HAL_MODULE_INFO_SYM = {
    .common =
        {
            .tag = HARDWARE_MODULE_TAG,
            .module_api_version = CAMERA_MODULE_API_VERSION_1_0,
            .hal_api_version = 0,
            .id = "vendor-camera",
            .name = "Sample vendor camera",
            .author = "kiptor and quillet tests",
            .methods = &methods,
            .dso = NULL,
            .reserved = {0},
        },
    .get_number_of_cameras = get_number_of_cameras,
    .get_camera_info = get_camera_info,
    .set_callbacks = NULL,
    .get_vendor_tag_ops = NULL,
    .open_legacy = NULL,
    .set_torch_mode = NULL,
    .init = NULL,
    .reserved = {NULL},
};

// Tests steer the module by writing fields through this pointer and read the observations back
// from it.
struct vendor_camera_control *vendor_camera_get_control(void)
{
    return &control;
}

void vendor_camera_reset(void)
{
    // Zeroes every counter, result, hook, flag and override at once, then restores the default of
    // two cameras.
    memset(&control, 0, sizeof(control));
    control.number_of_cameras = 2;
}

const char *vendor_camera_default_parameters(int camera_id)
{
    // Three cached texts that live for the process: ids 0 and 1 each have one, and every other id
    // shares slot 2, built as camera 2; so -5 and 7 both get a text ending camera-id=2.
    static std::string texts[3];
    int index = camera_id < 0 || camera_id > 2 ? 2 : camera_id;
    // An empty slot means not built yet; build_parameters never returns an empty text.
    if (texts[index].empty())
        texts[index] = build_parameters(index);
    return texts[index].c_str();
}

}  // extern "C"

namespace {
// Runs vendor_camera_reset when the library loads, so number_of_cameras is 2 before any test
// touches the record.
struct ResetAtLoad {
    ResetAtLoad() { vendor_camera_reset(); }
} reset_at_load;
}  // namespace
