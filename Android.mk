# Build file for the trees that build this folder with Make: Android 5.0 to
# 8.1 (SDK 21 to 27) for a project at device/<vendor>/<board>/<folder>. From
# 9 on Soong reads every Android.bp, and builds these modules from the one
# beside this file, so here they are declared for SDK 27 and below only.
# Lines marked "make-trees-only", and blocks between "make-trees-only {" and
# "make-trees-only }", say what only Make trees need; CI converts the rest
# with androidmk and compares it with Android.bp.
LOCAL_PATH := $(call my-dir)

ifneq ($(filter 21 22 23 24 25 26 27,$(PLATFORM_SDK_VERSION)),)  # make-trees-only

# 5.x compiles C++ as gnu++98 with a minimal STL by default.
kq_cpp11 := $(if $(filter 21 22,$(PLATFORM_SDK_VERSION)),-std=gnu++11)  # make-trees-only

include $(CLEAR_VARS)
LOCAL_MODULE := kiptor
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := ks/kiptor.cpp ks/kiptor_flows.cpp ks/kiptor_input_list.cpp \
    ks/kiptor_system.cpp ks/nv_bk_parti_lib.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/ks
# The usage text carries the build date and time: from 7.0 the platform
# makes -Wdate-time an error, which -Wno-error=date-time turns back into a
# warning. 5.x and 6.0 do not, and 5.x's GCC 4.8 knows no -Wdate-time and
# refuses any -Wno-error= naming it, so there the flag is taken out.
LOCAL_CFLAGS := -Wall -Wextra -Werror -Wno-error=date-time
LOCAL_CFLAGS := $(if $(filter 21 22 23,$(PLATFORM_SDK_VERSION)),$(filter-out -Wno-error=date-time,$(LOCAL_CFLAGS)),$(LOCAL_CFLAGS))  # make-trees-only
LOCAL_CPPFLAGS := $(kq_cpp11)  # make-trees-only
LOCAL_SHARED_LIBRARIES := liblog
# The init service, installed as /system/etc/init/kiptor.rc from 7.0 (5.x
# and 6.0 do not know the variable: there the device's init.<board>.rc
# takes the file's lines).
LOCAL_INIT_RC := ks/kiptor.rc
include $(BUILD_EXECUTABLE)

# The read-only inspector of partitions and OEM data files, built on
# kiptor's library.
include $(CLEAR_VARS)
LOCAL_MODULE := kiptor-inspect
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := inspect/kiptor_inspect_main.cpp inspect/kiptor_inspect.cpp \
    inspect/kiptor_inspect_plan.cpp inspect/kiptor_dry_run.cpp ks/kiptor_flows.cpp \
    ks/kiptor_input_list.cpp ks/kiptor_system.cpp ks/nv_bk_parti_lib.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/inspect $(LOCAL_PATH)/ks
LOCAL_CFLAGS := -Wall -Wextra -Werror
LOCAL_CPPFLAGS := $(kq_cpp11)  # make-trees-only
LOCAL_SHARED_LIBRARIES := liblog
include $(BUILD_EXECUTABLE)

# The camera HAL module's system variant, installed as
# /system/lib*/hw/camera.quillet.so: the loader picks it for module id
# "camera" when the device sets ro.hardware.camera=quillet. No library may
# set a stem in Make: each installs as <LOCAL_MODULE>.so.
include $(CLEAR_VARS)
LOCAL_MODULE := camera.quillet
LOCAL_MODULE_TAGS := optional
LOCAL_MODULE_RELATIVE_PATH := hw
LOCAL_SRC_FILES := camera/quillet.cpp
# The camera HAL headers need system/media/camera/include, which
# libcamera_client exports from 7.0 only and the vendor variant does not link.
LOCAL_C_INCLUDES := $(LOCAL_PATH)/camera system/media/camera/include
LOCAL_CFLAGS := -Wall -Wextra -Werror -fvisibility=hidden
LOCAL_CPPFLAGS := $(kq_cpp11)  # make-trees-only
LOCAL_LDFLAGS := -Wl,--exclude-libs,ALL
LOCAL_SHARED_LIBRARIES := libhardware liblog libcamera_client libutils
# <atomic> and <exception>: libc++ in 5.x, whose default STL has neither.
ifneq ($(strip $(kq_cpp11)),)  # make-trees-only
include external/libcxx/libcxx.mk  # make-trees-only
endif  # make-trees-only
include $(BUILD_SHARED_LIBRARY)

# The vendor variant, for devices with a VNDK build (8.1 here; from 9 Soong
# builds it from Android.bp): installed as
# /vendor/lib*/hw/camera.quillet_vendor.so, picked by
# ro.hardware.camera=quillet_vendor, with the vendor-available copy of the
# parameter class in place of libcamera_client.
ifeq ($(PLATFORM_SDK_VERSION),27)  # make-trees-only
include $(CLEAR_VARS)
LOCAL_MODULE := camera.quillet_vendor
LOCAL_MODULE_TAGS := optional
LOCAL_VENDOR_MODULE := true
LOCAL_MODULE_RELATIVE_PATH := hw
LOCAL_SRC_FILES := camera/quillet.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/camera system/media/camera/include
LOCAL_CFLAGS := -Wall -Wextra -Werror -fvisibility=hidden -DQUILLET_VENDOR_PARAMETERS
# Nothing of the static library is exported to interpose on another
# module's copy.
LOCAL_LDFLAGS := -Wl,--exclude-libs,ALL
LOCAL_SHARED_LIBRARIES := libhardware liblog libutils
LOCAL_STATIC_LIBRARIES := android.hardware.camera.common@1.0-helper
include $(BUILD_SHARED_LIBRARY)
endif  # make-trees-only

endif  # make-trees-only
