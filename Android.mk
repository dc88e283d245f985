# Build file for Make trees, Android 5.0 to 8.0 (SDK 21 to 26). Trees from
# 8.1 on build the same modules from Android.bp and still read this
# file, so it declares nothing there. (The guard is the only part that
# androidmk cannot translate; CI converts the rest and compares it with
# Android.bp.)
LOCAL_PATH := $(call my-dir)

ifneq ($(filter 21 22 23 24 25 26,$(PLATFORM_SDK_VERSION)),)  # make-trees-only

include $(CLEAR_VARS)
LOCAL_MODULE := kiptor
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := ks/kiptor.cpp ks/kiptor_input_list.cpp ks/kiptor_diagnostics.cpp \
    ks/nv_bk_parti_lib.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/ks
# The usage text carries the build date and time.
LOCAL_CFLAGS := -Wall -Wextra -Werror -Wno-error=date-time
LOCAL_SHARED_LIBRARIES := liblog
include $(BUILD_EXECUTABLE)

# The read-only inspector of partitions and OEM data files.
include $(CLEAR_VARS)
LOCAL_MODULE := kiptor-inspect
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := ks/kiptor_inspect_main.cpp ks/kiptor_inspect.cpp ks/kiptor_inspect_plan.cpp \
    ks/kiptor_input_list.cpp ks/kiptor_diagnostics.cpp ks/nv_bk_parti_lib.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/ks
LOCAL_CFLAGS := -Wall -Wextra -Werror
LOCAL_SHARED_LIBRARIES := liblog
include $(BUILD_EXECUTABLE)

# The camera HAL module, installed as hw/camera.quillet.so: the loader picks
# it for module id "camera" when the device sets ro.hardware.camera=quillet.
include $(CLEAR_VARS)
LOCAL_MODULE := quillet
LOCAL_MODULE_TAGS := optional
LOCAL_MODULE_STEM := camera.quillet
LOCAL_MODULE_RELATIVE_PATH := hw
LOCAL_SRC_FILES := camera/quillet.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/camera
LOCAL_CFLAGS := -Wall -Wextra -Werror -fvisibility=hidden
LOCAL_SHARED_LIBRARIES := libhardware liblog libcamera_client libutils
include $(BUILD_SHARED_LIBRARY)

endif  # make-trees-only
