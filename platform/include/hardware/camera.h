/* Host stand-in for the platform's camera HAL interface (device API 1). */
#ifndef HOST_HARDWARE_CAMERA_H
#define HOST_HARDWARE_CAMERA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module id is the string under which the camera module is looked up, through the hw_module_t
   record in its common field. */
#define CAMERA_HARDWARE_MODULE_ID "camera"

/* The module and device API versions are separate values, each built by its own macro from
   hardware.h; the module's goes in its common header, the device's in the device's. */
#define CAMERA_MODULE_API_VERSION_1_0 HARDWARE_MODULE_API_VERSION(1, 0)
#define CAMERA_DEVICE_API_VERSION_1_0 HARDWARE_DEVICE_API_VERSION(1, 0)

#define CAMERA_FACING_BACK 0
#define CAMERA_FACING_FRONT 1

/* get_camera_info fills this record for one camera id. facing holds CAMERA_FACING_BACK or
   CAMERA_FACING_FRONT. conflicting_devices and conflicting_devices_length go together as an array
   of strings and its count. */
typedef struct camera_info {
    int facing;
    int orientation;
    uint32_t device_version;
    const void *static_camera_characteristics;
    int resource_cost;
    char **conflicting_devices;
    size_t conflicting_devices_length;
} camera_info_t;

/* common comes first, so a pointer to the module converts to a pointer to its hw_module_t and
   back, as C allows for a struct's first member. reserved pads the record after init. */
typedef struct camera_module {
    hw_module_t common;
    int (*get_number_of_cameras)(void);
    int (*get_camera_info)(int camera_id, struct camera_info *info);
    int (*set_callbacks)(const void *callbacks);
    void (*get_vendor_tag_ops)(void *ops);
    int (*open_legacy)(const struct hw_module_t *module, const char *id, uint32_t halVersion,
                       struct hw_device_t **device);
    int (*set_torch_mode)(const char *camera_id, bool enabled);
    int (*init)(void);
    void *reserved[5];
} camera_module_t;

/* rect holds four coordinates. left_eye, right_eye and mouth each hold one two-value point. */
typedef struct camera_face {
    int32_t rect[4];
    int32_t score;
    int32_t id;
    int32_t left_eye[2];
    int32_t right_eye[2];
    int32_t mouth[2];
} camera_face_t;

/* faces points to number_of_faces camera_face_t records. */
typedef struct camera_frame_metadata {
    int32_t number_of_faces;
    camera_face_t *faces;
} camera_frame_metadata_t;

struct camera_memory;
typedef void (*camera_release_memory)(struct camera_memory *mem);

/* release takes the record itself, so whoever frees a buffer goes through the function its
   allocator stored here. handle sits beside the data and size fields. */
typedef struct camera_memory {
    void *data;
    size_t size;
    void *handle;
    camera_release_memory release;
} camera_memory_t;

/* The callback asks for num_bufs buffers of buf_size bytes each. user is handed back unchanged. */
typedef camera_memory_t *(*camera_request_memory)(int fd, size_t buf_size, unsigned int num_bufs,
                                                   void *user);
typedef void (*camera_notify_callback)(int32_t msg_type, int32_t ext1, int32_t ext2, void *user);
typedef void (*camera_data_callback)(int32_t msg_type, const camera_memory_t *data,
                                     unsigned int index, camera_frame_metadata_t *metadata,
                                     void *user);
typedef void (*camera_data_timestamp_callback)(int64_t timestamp, int32_t msg_type,
                                               const camera_memory_t *data, unsigned int index,
                                               void *user);

/* native_handle is left incomplete here, so a buffer handle can only be passed along, never read. */
typedef const struct native_handle *buffer_handle_t;

/* Every function takes its own ops record as the first argument. In set_buffers_geometry that
   argument is named pw, leaving w free for the width beside h. */
typedef struct preview_stream_ops {
    int (*dequeue_buffer)(struct preview_stream_ops *w, buffer_handle_t **buffer, int *stride);
    int (*enqueue_buffer)(struct preview_stream_ops *w, buffer_handle_t *buffer);
    int (*cancel_buffer)(struct preview_stream_ops *w, buffer_handle_t *buffer);
    int (*set_buffer_count)(struct preview_stream_ops *w, int count);
    int (*set_buffers_geometry)(struct preview_stream_ops *pw, int w, int h, int format);
    int (*set_crop)(struct preview_stream_ops *w, int left, int top, int right, int bottom);
    int (*set_usage)(struct preview_stream_ops *w, int usage);
    int (*set_swap_interval)(struct preview_stream_ops *w, int interval);
    int (*get_min_undequeued_buffer_count)(const struct preview_stream_ops *w, int *count);
    int (*lock_buffer)(struct preview_stream_ops *w, buffer_handle_t *buffer);
    int (*set_timestamp)(struct preview_stream_ops *w, int64_t timestamp);
} preview_stream_ops_t;

/* This forward declaration lets the ops table below name camera_device before the struct that
   points to the table is defined. */
struct camera_device;

typedef struct camera_device_ops {
    int (*set_preview_window)(struct camera_device *, struct preview_stream_ops *window);
    void (*set_callbacks)(struct camera_device *, camera_notify_callback notify_cb,
                          camera_data_callback data_cb,
                          camera_data_timestamp_callback data_cb_timestamp,
                          camera_request_memory get_memory, void *user);
    void (*enable_msg_type)(struct camera_device *, int32_t msg_type);
    void (*disable_msg_type)(struct camera_device *, int32_t msg_type);
    int (*msg_type_enabled)(struct camera_device *, int32_t msg_type);
    int (*start_preview)(struct camera_device *);
    void (*stop_preview)(struct camera_device *);
    int (*preview_enabled)(struct camera_device *);
    int (*store_meta_data_in_buffers)(struct camera_device *, int enable);
    int (*start_recording)(struct camera_device *);
    void (*stop_recording)(struct camera_device *);
    int (*recording_enabled)(struct camera_device *);
    void (*release_recording_frame)(struct camera_device *, const void *opaque);
    int (*auto_focus)(struct camera_device *);
    int (*cancel_auto_focus)(struct camera_device *);
    int (*take_picture)(struct camera_device *);
    int (*cancel_picture)(struct camera_device *);
    int (*set_parameters)(struct camera_device *, const char *parms);
    char *(*get_parameters)(struct camera_device *);
    void (*put_parameters)(struct camera_device *, char *);
    int (*send_command)(struct camera_device *, int32_t cmd, int32_t arg1, int32_t arg2);
    void (*release)(struct camera_device *);
    int (*dump)(struct camera_device *, int fd);
} camera_device_ops_t;

/* common comes first, as in camera_module. ops points to the device's function table, and every
   entry in it takes this device record back as its first argument. */
typedef struct camera_device {
    hw_device_t common;
    camera_device_ops_t *ops;
    void *priv;
} camera_device_t;

#ifdef __cplusplus
}
#endif

#endif
