// The platform's <hardware/camera.h> includes <hardware/camera_common.h>
// first; then the host layer's records.
#pragma once
#include <hardware/camera_common.h>
#include_next <hardware/camera.h>
