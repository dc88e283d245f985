/* quillet: camera HAL module wrapping the vendor's camera HAL. The wrapper
 * operations below are exported under their own names. */
#ifndef CAMERA_QUILLET_H
#define CAMERA_QUILLET_H

#include <hardware/camera.h>

/* Default visibility keeps a symbol exported even where the library is built with hidden
   visibility; quillet.cpp also puts it on HAL_MODULE_INFO_SYM. */
#define QUILLET_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* For a NULL device the int entries answer -EINVAL without reaching the vendor and the void ones
   just return; where the vendor left a slot empty, int entries answer -ENOSYS. */
QUILLET_EXPORT int camera_set_preview_window(struct camera_device *device,
                                             struct preview_stream_ops *window);
QUILLET_EXPORT void camera_set_callbacks(struct camera_device *device,
                                         camera_notify_callback notify_cb,
                                         camera_data_callback data_cb,
                                         camera_data_timestamp_callback data_cb_timestamp,
                                         camera_request_memory get_memory, void *user);
QUILLET_EXPORT void camera_enable_msg_type(struct camera_device *device, int32_t msg_type);
QUILLET_EXPORT void camera_disable_msg_type(struct camera_device *device, int32_t msg_type);
/* Answers 0 both for a NULL device and for a vendor without this operation. */
QUILLET_EXPORT int camera_msg_type_enabled(struct camera_device *device, int32_t msg_type);
QUILLET_EXPORT int camera_start_preview(struct camera_device *device);
QUILLET_EXPORT void camera_stop_preview(struct camera_device *device);
QUILLET_EXPORT int camera_preview_enabled(struct camera_device *device);
QUILLET_EXPORT int camera_store_meta_data_in_buffers(struct camera_device *device, int enable);
QUILLET_EXPORT int camera_start_recording(struct camera_device *device);
QUILLET_EXPORT void camera_stop_recording(struct camera_device *device);
QUILLET_EXPORT int camera_recording_enabled(struct camera_device *device);
QUILLET_EXPORT void camera_release_recording_frame(struct camera_device *device,
                                                   const void *opaque);
QUILLET_EXPORT int camera_auto_focus(struct camera_device *device);
QUILLET_EXPORT int camera_cancel_auto_focus(struct camera_device *device);
/* Answers 0 whenever the vendor has the operation, whatever the vendor's call returned. */
QUILLET_EXPORT int camera_take_picture(struct camera_device *device);
QUILLET_EXPORT int camera_cancel_picture(struct camera_device *device);
/* Passes the vendor a rewritten copy from camera_fixup_setparams, freed after the call; NULL
   params give -EINVAL and a failed copy -ENOMEM. */
QUILLET_EXPORT int camera_set_parameters(struct camera_device *device, const char *params);
/* Never NULL: any failure gives an empty string. Give the result back through the same device's
   put_parameters operation, which knows the static fallback and does not free it. */
QUILLET_EXPORT char *camera_get_parameters(struct camera_device *device);
QUILLET_EXPORT int camera_send_command(struct camera_device *device, int32_t cmd, int32_t arg1,
                                       int32_t arg2);
QUILLET_EXPORT void camera_release(struct camera_device *device);
QUILLET_EXPORT int camera_dump(struct camera_device *device, int fd);

/* Rewrites the camera service's settings for the vendor; the caller frees
 * the result. NULL when no copy can be allocated. */
QUILLET_EXPORT char *camera_fixup_setparams(int id, const char *settings);

#ifdef __cplusplus
}
#endif

#endif
