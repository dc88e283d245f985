/* The sample vendor camera module's control record: what tests and the host
 * camera-service harness set to steer the module, and what it saw. Found in
 * a loaded module with vendor_camera_control_of(module). */
#ifndef VENDOR_CAMERA_CONTROL_H
#define VENDOR_CAMERA_CONTROL_H

#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>

#include <hardware/camera.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slot numbers of camera_device_ops_t, in table order. */
enum vendor_camera_slot {
    VENDOR_SLOT_SET_PREVIEW_WINDOW,
    VENDOR_SLOT_SET_CALLBACKS,
    VENDOR_SLOT_ENABLE_MSG_TYPE,
    VENDOR_SLOT_DISABLE_MSG_TYPE,
    VENDOR_SLOT_MSG_TYPE_ENABLED,
    VENDOR_SLOT_START_PREVIEW,
    VENDOR_SLOT_STOP_PREVIEW,
    VENDOR_SLOT_PREVIEW_ENABLED,
    VENDOR_SLOT_STORE_META_DATA_IN_BUFFERS,
    VENDOR_SLOT_START_RECORDING,
    VENDOR_SLOT_STOP_RECORDING,
    VENDOR_SLOT_RECORDING_ENABLED,
    VENDOR_SLOT_RELEASE_RECORDING_FRAME,
    VENDOR_SLOT_AUTO_FOCUS,
    VENDOR_SLOT_CANCEL_AUTO_FOCUS,
    VENDOR_SLOT_TAKE_PICTURE,
    VENDOR_SLOT_CANCEL_PICTURE,
    VENDOR_SLOT_SET_PARAMETERS,
    VENDOR_SLOT_GET_PARAMETERS,
    VENDOR_SLOT_PUT_PARAMETERS,
    VENDOR_SLOT_SEND_COMMAND,
    VENDOR_SLOT_RELEASE,
    VENDOR_SLOT_DUMP,
    VENDOR_SLOT_COUNT
};

#define VENDOR_PARAMS_MAX 16384

struct vendor_camera_control {
    /* steering: set before the call that uses it */
    int number_of_cameras;       /* default 2 */
    int open_result;             /* non-zero: open fails with it */
    int close_result;            /* what the device's close returns */
    int info_result;             /* what get_camera_info returns */
    int slot_result;             /* what every operation with a result returns */
    uint32_t empty_slots;        /* bit per slot: devices opened now leave it null */
    int get_returns_null;        /* get_parameters returns NULL */
    const char *parameters_text; /* non-NULL: get_parameters returns a copy of it */
    void (*open_hook)(void);     /* called first thing in open, as a vendor calling back */
    int open_without_device;     /* open answers 0 but writes no device */
    int no_close_entry;          /* devices opened now have no common.close */

    /* observations, counted atomically */
    int open_calls;
    int close_calls;
    int count_calls;
    int info_calls;
    int calls[VENDOR_SLOT_COUNT];
    int live_parameter_strings; /* returned by get_parameters, not yet put back */

    /* last arguments seen */
    const char *last_open_id;
    camera_device_t *last_opened; /* the device the last successful open made */
    int last_info_id;
    struct camera_info *last_info;
    camera_device_t *last_device; /* the device the last operation was called on */
    struct preview_stream_ops *last_window;
    camera_notify_callback last_notify;
    camera_data_callback last_data;
    camera_data_timestamp_callback last_data_timestamp;
    camera_request_memory last_get_memory;
    void *last_user;
    int32_t last_msg_type;
    int last_enable;
    const void *last_frame;
    int32_t last_cmd, last_arg1, last_arg2;
    int last_fd;
    char *last_get_returned;
    char *last_put_received;
    int put_after_get_returned; /* every put received the last string that get returned */
    char last_set_parameters[VENDOR_PARAMS_MAX];
};

__attribute__((visibility("default"))) struct vendor_camera_control *vendor_camera_get_control(void);
/* Restores the defaults and clears every observation. */
__attribute__((visibility("default"))) void vendor_camera_reset(void);
/* The built-in parameter string of a camera (0 back, 1 front, others). */
__attribute__((visibility("default"))) const char *vendor_camera_default_parameters(int camera_id);

/* The control record of a loaded module, or NULL when the module is not the
 * sample one (a real vendor module has none). */
static inline struct vendor_camera_control *vendor_camera_control_of(const hw_module_t *module)
{
    typedef struct vendor_camera_control *(*get_control_fn)(void);
    get_control_fn get = (get_control_fn)dlsym(module->dso, "vendor_camera_get_control");
    return get ? get() : NULL;
}

#ifdef __cplusplus
}
#endif

#endif
