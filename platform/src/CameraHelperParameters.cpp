#include <CameraParameters.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace android::hardware::camera::common::V1_0::helper {

#include "camera_parameter_set_members.h"

}  // namespace android::hardware::camera::common::V1_0::helper
