// The platform's <hardware/camera_common.h> includes the vendor tag
// declarations from system/media/camera/include.
#pragma once
#include <system/camera_vendor_tags.h>
