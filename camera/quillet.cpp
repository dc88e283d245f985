/* quillet: the device's camera HAL module. It loads the vendor's camera HAL,
 * hands the camera service wrapped devices whose every operation reaches the
 * vendor device, and rewrites the parameter strings in both directions. */
#define LOG_TAG "Quillet"

#include "quillet.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <exception>

#include <log/log.h>
#include <utils/String8.h>

/* The system variant takes the platform's parameter class from
 * libcamera_client; the vendor variant, for VNDK devices, the vendor-available
 * copy of it, which behaves the same. */
#ifdef QUILLET_VENDOR_PARAMETERS
#include <CameraParameters.h>
typedef android::hardware::camera::common::V1_0::helper::CameraParameters CameraParameters;
#else
#include <camera/CameraParameters.h>
typedef android::CameraParameters CameraParameters;
#endif

#define QLOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
#define QLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)

#define VENDOR_CAMERA_MODULE_ID "vendor-camera"

typedef struct wrapped_camera_device {
    camera_device_t base;
    int camera_id;
    camera_device_t *vendor_device;
} wrapped_camera_device_t;

static const camera_module_t *vendor_camera_module = NULL;

/* Set once vendor_camera_module is loaded. The module entries check it and
 * then use the module without the lock: only the first load needs
 * serialising, and a vendor open that calls back into the service, which
 * asks for the camera count, must not wait for the open to end. */
static std::atomic<bool> vendor_module_ready(false);

/* Error-checking: an open or close entered again on the thread that holds
 * it (a vendor open that opens another camera through this module) is told
 * EDEADLK at once instead of waiting for itself forever. Made so when the
 * library is loaded, through the mutex attribute, which every generation's
 * C library has: the static initializers of an error-checking mutex are
 * spelled differently in 5.x and from 6.0 on. */
static pthread_mutex_t wrapper_lock;
/* Whether wrapper_lock is an error-checking mutex that may be taken: from
 * load to unload (or the process's end), if it could be made. */
static std::atomic<bool> wrapper_lock_usable(false);

namespace {

int make_error_checking_mutex(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attributes;
    int rv = pthread_mutexattr_init(&attributes);
    if (rv != 0)
        return rv;
    rv = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    if (rv == 0)
        rv = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return rv;
}

/* Makes wrapper_lock when the library is loaded, and destroys it when the
 * library is unloaded or the process ends. */
struct WrapperLockLifetime {
    WrapperLockLifetime()
    {
        int rv = make_error_checking_mutex(&wrapper_lock);
        if (rv != 0)
            QLOGE("wrapper lock not made: %s", strerror(rv));
        wrapper_lock_usable.store(rv == 0);
    }
    ~WrapperLockLifetime()
    {
        if (wrapper_lock_usable.exchange(false))
            pthread_mutex_destroy(&wrapper_lock);
    }
} wrapper_lock_lifetime;

/* Takes wrapper_lock for the scope, if it can be had: not if it could not
 * be made, nor after its destruction (a call that comes after the
 * exit-time destructor). */
class WrapperLockHeld {
public:
    WrapperLockHeld()
        : error_(wrapper_lock_usable.load() ? pthread_mutex_lock(&wrapper_lock) : EINVAL)
    {
        if (error_ != 0)
            QLOGE("wrapper lock unavailable: %s", strerror(error_));
    }
    ~WrapperLockHeld()
    {
        if (error_ == 0)
            pthread_mutex_unlock(&wrapper_lock);
    }
    bool held() const { return error_ == 0; }
    /* What an entry answers when the lock could not be had. */
    int refusal() const { return error_ == EDEADLK ? -EDEADLK : -EINVAL; }
    WrapperLockHeld(const WrapperLockHeld &) = delete;
    WrapperLockHeld &operator=(const WrapperLockHeld &) = delete;

private:
    const int error_;
};

}  // namespace

/* ---- module and device lifecycle ---- */

static int load_vendor_module(void)
{
    if (vendor_camera_module != NULL)
        return 0;
    int rv = hw_get_module(VENDOR_CAMERA_MODULE_ID,
                           reinterpret_cast<const hw_module_t **>(&vendor_camera_module));
    if (rv != 0) {
        vendor_camera_module = NULL;
        QLOGE("failed to open vendor camera module");
        return rv;
    }
    vendor_module_ready.store(true, std::memory_order_release);
    return 0;
}

/* For the module entries: the first load under the lock, none after it. */
static int vendor_module_for_entry(void)
{
    if (vendor_module_ready.load(std::memory_order_acquire))
        return 0;
    WrapperLockHeld lock;
    return lock.held() ? load_vendor_module() : -EINVAL;
}

static int camera_get_number_of_cameras(void)
{
    if (vendor_module_for_entry() != 0)
        return 0;
    return vendor_camera_module->get_number_of_cameras();
}

static int camera_get_camera_info(int camera_id, struct camera_info *info)
{
    if (vendor_module_for_entry() != 0)
        return 0;
    return vendor_camera_module->get_camera_info(camera_id, info);
}

static int camera_close_device(hw_device_t *device);
static void camera_put_parameters(struct camera_device *device, char *params);

static void fill_operations(camera_device_ops_t *ops)
{
    ops->set_preview_window = camera_set_preview_window;
    ops->set_callbacks = camera_set_callbacks;
    ops->enable_msg_type = camera_enable_msg_type;
    ops->disable_msg_type = camera_disable_msg_type;
    ops->msg_type_enabled = camera_msg_type_enabled;
    ops->start_preview = camera_start_preview;
    ops->stop_preview = camera_stop_preview;
    ops->preview_enabled = camera_preview_enabled;
    ops->store_meta_data_in_buffers = camera_store_meta_data_in_buffers;
    ops->start_recording = camera_start_recording;
    ops->stop_recording = camera_stop_recording;
    ops->recording_enabled = camera_recording_enabled;
    ops->release_recording_frame = camera_release_recording_frame;
    ops->auto_focus = camera_auto_focus;
    ops->cancel_auto_focus = camera_cancel_auto_focus;
    ops->take_picture = camera_take_picture;
    ops->cancel_picture = camera_cancel_picture;
    ops->set_parameters = camera_set_parameters;
    ops->get_parameters = camera_get_parameters;
    ops->put_parameters = camera_put_parameters;
    ops->send_command = camera_send_command;
    ops->release = camera_release;
    ops->dump = camera_dump;
}

/* Closes a vendor device through its own entry; a device without one is
 * left as it is. */
static void close_vendor_device(camera_device_t *vendor_device)
{
    if (vendor_device->common.close == NULL) {
        QLOGE("vendor camera device has no close operation");
        return;
    }
    vendor_device->common.close(&vendor_device->common);
}

static int camera_open_device(const hw_module_t *module, const char *name, hw_device_t **device)
{
    WrapperLockHeld lock;
    if (!lock.held())
        return lock.refusal();
    /* Without an id or an output there is nothing to open. */
    if (name == NULL || device == NULL)
        return -EINVAL;
    if (load_vendor_module() != 0)
        return -EINVAL;

    int camera_id = atoi(name);
    int count = vendor_camera_module->get_number_of_cameras();
    if (camera_id < 0 || camera_id >= count) {
        QLOGE("camera service provided cameraid out of bounds, cameraid = %d, num supported = %d",
              camera_id, count);
        *device = NULL;
        return -EINVAL;
    }

    wrapped_camera_device_t *camera =
        static_cast<wrapped_camera_device_t *>(calloc(1, sizeof(wrapped_camera_device_t)));
    if (camera == NULL) {
        QLOGE("camera_device allocation fail");
        *device = NULL;
        return -ENOMEM;
    }
    camera->camera_id = camera_id;

    int rv = vendor_camera_module->common.methods->open(
        &vendor_camera_module->common, name, reinterpret_cast<hw_device_t **>(&camera->vendor_device));
    /* An open that reports success without a device has failed too. */
    if (rv != 0 || camera->vendor_device == NULL) {
        QLOGE("vendor camera open fail");
        free(camera);
        *device = NULL;
        return rv != 0 ? rv : -ENODEV;
    }

    camera_device_ops_t *ops = static_cast<camera_device_ops_t *>(calloc(1, sizeof(*ops)));
    if (ops == NULL) {
        QLOGE("camera_ops allocation fail");
        close_vendor_device(camera->vendor_device);
        free(camera);
        *device = NULL;
        return -ENOMEM;
    }

    camera->base.common.tag = HARDWARE_DEVICE_TAG;
    camera->base.common.version = 0;
    camera->base.common.module = const_cast<hw_module_t *>(module);
    camera->base.common.close = camera_close_device;
    fill_operations(ops);
    camera->base.ops = ops;
    *device = &camera->base.common;
    return 0;
}

static int camera_close_device(hw_device_t *device)
{
    WrapperLockHeld lock;
    if (!lock.held())
        return lock.refusal();
    if (device == NULL)
        return -EINVAL;
    wrapped_camera_device_t *camera = reinterpret_cast<wrapped_camera_device_t *>(device);
    close_vendor_device(camera->vendor_device);
    free(camera->base.ops);
    free(camera);
    return 0;
}

static hw_module_methods_t camera_module_methods = {
    .open = camera_open_device,
};

/* The slots after get_camera_info differ between platform generations
 * (open_legacy from 5.0, set_torch_mode and init from 6.0), so none of them
 * is named: static storage leaves them null. g++ would warn of each one. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
extern "C" {
QUILLET_EXPORT camera_module_t HAL_MODULE_INFO_SYM = {
    .common =
        {
            .tag = HARDWARE_MODULE_TAG,
            .module_api_version = 1,
            .hal_api_version = 0,
            .id = CAMERA_HARDWARE_MODULE_ID,
            .name = "Marlo Quillet",
            .author = "The Halvane Project",
            .methods = &camera_module_methods,
            .dso = NULL,
            .reserved = {0},
        },
    .get_number_of_cameras = camera_get_number_of_cameras,
    .get_camera_info = camera_get_camera_info,
};
}
#pragma GCC diagnostic pop

/* ---- operation forwarding ---- */

static wrapped_camera_device_t *wrapped(struct camera_device *device)
{
    return reinterpret_cast<wrapped_camera_device_t *>(device);
}

static camera_device_t *vendor_of(struct camera_device *device)
{
    return wrapped(device)->vendor_device;
}

/* The vendor device's operation, or NULL (logged) where the vendor left the
 * slot empty. */
template <typename Operation>
static Operation vendor_op(struct camera_device *device, Operation camera_device_ops_t::*slot,
                           const char *name)
{
    const camera_device_ops_t *ops = vendor_of(device)->ops;
    Operation op = ops ? ops->*slot : NULL;
    if (op == NULL)
        QLOGE("vendor camera device has no %s operation", name);
    return op;
}

#define VENDOR_OP(device, slot) vendor_op(device, &camera_device_ops_t::slot, #slot)

int camera_set_preview_window(struct camera_device *device, struct preview_stream_ops *window)
{
    if (device == NULL)
        return -EINVAL;
    auto op = VENDOR_OP(device, set_preview_window);
    return op ? op(vendor_of(device), window) : -ENOSYS;
}

void camera_set_callbacks(struct camera_device *device, camera_notify_callback notify_cb,
                          camera_data_callback data_cb,
                          camera_data_timestamp_callback data_cb_timestamp,
                          camera_request_memory get_memory, void *user)
{
    if (device == NULL)
        return;
    auto op = VENDOR_OP(device, set_callbacks);
    if (op)
        op(vendor_of(device), notify_cb, data_cb, data_cb_timestamp, get_memory, user);
}

void camera_enable_msg_type(struct camera_device *device, int32_t msg_type)
{
    if (device == NULL)
        return;
    auto op = VENDOR_OP(device, enable_msg_type);
    if (op)
        op(vendor_of(device), msg_type);
}

void camera_disable_msg_type(struct camera_device *device, int32_t msg_type)
{
    if (device == NULL)
        return;
    auto op = VENDOR_OP(device, disable_msg_type);
    if (op)
        op(vendor_of(device), msg_type);
}

int camera_msg_type_enabled(struct camera_device *device, int32_t msg_type)
{
    if (device == NULL)
        return 0;
    auto op = VENDOR_OP(device, msg_type_enabled);
    return op ? op(vendor_of(device), msg_type) : 0;
}

/* Operations that take only the device and return a result. */
static int forward(struct camera_device *device, int (*camera_device_ops_t::*slot)(struct camera_device *),
                   const char *name)
{
    if (device == NULL)
        return -EINVAL;
    auto op = vendor_op(device, slot, name);
    return op ? op(vendor_of(device)) : -ENOSYS;
}

/* Operations that take only the device and return nothing. */
static void forward(struct camera_device *device, void (*camera_device_ops_t::*slot)(struct camera_device *),
                    const char *name)
{
    if (device == NULL)
        return;
    auto op = vendor_op(device, slot, name);
    if (op)
        op(vendor_of(device));
}

#define FORWARD(device, slot) forward(device, &camera_device_ops_t::slot, #slot)

int camera_start_preview(struct camera_device *device)
{
    return FORWARD(device, start_preview);
}

void camera_stop_preview(struct camera_device *device)
{
    FORWARD(device, stop_preview);
}

int camera_preview_enabled(struct camera_device *device)
{
    return FORWARD(device, preview_enabled);
}

int camera_store_meta_data_in_buffers(struct camera_device *device, int enable)
{
    if (device == NULL)
        return -EINVAL;
    auto op = VENDOR_OP(device, store_meta_data_in_buffers);
    return op ? op(vendor_of(device), enable) : -ENOSYS;
}

int camera_start_recording(struct camera_device *device)
{
    return FORWARD(device, start_recording);
}

void camera_stop_recording(struct camera_device *device)
{
    FORWARD(device, stop_recording);
}

int camera_recording_enabled(struct camera_device *device)
{
    return FORWARD(device, recording_enabled);
}

void camera_release_recording_frame(struct camera_device *device, const void *opaque)
{
    if (device == NULL)
        return;
    auto op = VENDOR_OP(device, release_recording_frame);
    if (op)
        op(vendor_of(device), opaque);
}

int camera_auto_focus(struct camera_device *device)
{
    return FORWARD(device, auto_focus);
}

int camera_cancel_auto_focus(struct camera_device *device)
{
    return FORWARD(device, cancel_auto_focus);
}

int camera_take_picture(struct camera_device *device)
{
    if (device == NULL)
        return -EINVAL;
    auto op = VENDOR_OP(device, take_picture);
    if (op == NULL)
        return -ENOSYS;
    /* The camera service is told the picture is under way whatever the
     * vendor answered. */
    op(vendor_of(device));
    return 0;
}

int camera_cancel_picture(struct camera_device *device)
{
    return FORWARD(device, cancel_picture);
}

int camera_send_command(struct camera_device *device, int32_t cmd, int32_t arg1, int32_t arg2)
{
    if (device == NULL)
        return -EINVAL;
    auto op = VENDOR_OP(device, send_command);
    return op ? op(vendor_of(device), cmd, arg1, arg2) : -ENOSYS;
}

void camera_release(struct camera_device *device)
{
    FORWARD(device, release);
}

int camera_dump(struct camera_device *device, int fd)
{
    if (device == NULL)
        return -EINVAL;
    auto op = VENDOR_OP(device, dump);
    return op ? op(vendor_of(device), fd) : -ENOSYS;
}

/* ---- parameter fix-ups ---- */

static const char *const scene_modes_by_camera[] = {
    "auto,hdr,asd,action,portrait,landscape,night,night-portrait,theatre,beach,snow,sunset,"
    "steadyphoto,fireworks,sports,party,candlelight,backlight,flowers,AR",
    "auto",
};

static const int scene_mode_table_size =
    static_cast<int>(sizeof(scene_modes_by_camera) / sizeof(scene_modes_by_camera[0]));

static bool value_is(const CameraParameters &params, const char *key, const char *value)
{
    const char *current = params.get(key);
    return current != NULL && strcmp(current, value) == 0;
}

static char *flatten_copy(const CameraParameters &params, const char *fixup)
{
    android::String8 flat = params.flatten();
    char *copy = strdup(flat);
    if (copy == NULL)
        QLOGE("%s: parameter copy allocation fail", fixup);
    return copy;
}

typedef char *(*parameter_rewrite)(int id, const char *settings, const char *fixup);

/* The parameter class allocates as it goes. Where a failed allocation
 * throws (a host; a tree that builds with exceptions), it must not cross the
 * C entries: the fix-up then answers as for a copy that failed. */
static char *run_fixup(parameter_rewrite rewrite, int id, const char *settings, const char *fixup)
{
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
    try {
        return rewrite(id, settings, fixup);
    } catch (const std::exception &) {
        QLOGE("%s: parameter copy allocation fail", fixup);
        return NULL;
    }
#else
    return rewrite(id, settings, fixup);
#endif
}

static char *rewrite_for_service(int id, const char *settings, const char *fixup)
{
    CameraParameters params;
    params.unflatten(android::String8(settings ? settings : ""));

    /* A camera without a list of ours keeps the vendor's. */
    if (id >= 0 && id < scene_mode_table_size)
        params.set(CameraParameters::KEY_SUPPORTED_SCENE_MODES, scene_modes_by_camera[id]);
    params.set(CameraParameters::KEY_VIDEO_SNAPSHOT_SUPPORTED, "true");
    if (value_is(params, "ae-bracket-hdr", "HDR"))
        params.set("scene-mode", "hdr");

    char *copy = flatten_copy(params, fixup);
    if (copy != NULL)
        QLOGD("%s: get parameters fixed up", fixup);
    return copy;
}

static char *camera_fixup_getparams(int id, const char *settings)
{
    return run_fixup(rewrite_for_service, id, settings, __func__);
}

static char *rewrite_for_vendor(int id, const char *settings, const char *fixup)
{
    (void)id;
    CameraParameters params;
    params.unflatten(android::String8(settings ? settings : ""));

    if (params.get("scene-mode") != NULL) {
        if (value_is(params, "scene-mode", "hdr")) {
            params.set("ae-bracket-hdr", "HDR");
            params.set("scene-mode", "auto");
            params.set("scene-detect", "on");
            QLOGD("Fixup: Hdr enabled");
        } else {
            params.set("ae-bracket-hdr", "Off");
            params.set("scene-detect", "off");
            QLOGD("Fixup: Hdr disabled");
        }
    }

    params.set("antibanding", "auto");
    params.set("auto-exposure", "center-weighted");
    params.set("denoise", "denoise-on");
    params.set("auto-exposure-lock", "false");
    params.set("auto-whitebalance-lock", "false");
    params.set("camera-mode", "1");

    if (value_is(params, "recording-hint", "true")) {
        params.set("camera-mode", "0");
        params.set("power-mode", "Low_Power");
        /* get answers NULL for an absent and for an empty video size; the
         * picture size then stays as asked. */
        const char *video_size = params.get("video-size");
        if (video_size != NULL)
            params.set("picture-size", android::String8(video_size));
    }

    char *copy = flatten_copy(params, fixup);
    if (copy != NULL)
        QLOGD("%s: set parameters fixed up", fixup);
    return copy;
}

char *camera_fixup_setparams(int id, const char *settings)
{
    return run_fixup(rewrite_for_vendor, id, settings, __func__);
}

/* The answer of get_parameters where it has no parameters to give: never
 * NULL, which the camera services of 5.0 to 7.1 turn into a String8 and
 * die of. An empty string of its own, or where not even that can be
 * allocated, this one, which put_parameters knows not to free. */
static char no_parameters_at_all[1] = "";

static char *no_parameters(void)
{
    char *empty = strdup("");
    return empty != NULL ? empty : no_parameters_at_all;
}

char *camera_get_parameters(struct camera_device *device)
{
    if (device == NULL)
        return no_parameters();
    auto get = VENDOR_OP(device, get_parameters);
    if (get == NULL)
        return no_parameters();
    char *vendor_params = get(vendor_of(device));
    if (vendor_params == NULL) {
        QLOGE("vendor camera returned no parameters");
        return no_parameters();
    }
    char *params = camera_fixup_getparams(wrapped(device)->camera_id, vendor_params);
    auto put = VENDOR_OP(device, put_parameters);
    if (put != NULL)
        put(vendor_of(device), vendor_params);
    return params != NULL ? params : no_parameters();
}

static void camera_put_parameters(struct camera_device *device, char *params)
{
    (void)device;
    if (params != no_parameters_at_all)
        free(params);
}

int camera_set_parameters(struct camera_device *device, const char *params)
{
    if (device == NULL)
        return -EINVAL;
    if (params == NULL) {
        QLOGE("camera service gave no parameters to set");
        return -EINVAL;
    }
    auto set = VENDOR_OP(device, set_parameters);
    if (set == NULL)
        return -ENOSYS;
    char *fixed = camera_fixup_setparams(wrapped(device)->camera_id, params);
    if (fixed == NULL)
        return -ENOMEM;
    int rv = set(vendor_of(device), fixed);
    free(fixed);
    return rv;
}
