# A tree of SDK level $(PLATFORM_SDK_VERSION) reading the Android.mk at
# $(KQ_PROJECT) (a path relative to this folder's top).
CLEAR_VARS := build/core/clear_vars.mk
BUILD_EXECUTABLE := build/core/executable.mk
BUILD_SHARED_LIBRARY := build/core/shared_library.mk
my-dir = $(patsubst %/,%,$(dir $(lastword $(MAKEFILE_LIST))))
include $(KQ_PROJECT)/Android.mk
all: ;
