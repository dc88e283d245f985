#include <CameraParameters.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace android {
namespace hardware {
namespace camera {
namespace common {
namespace V1_0 {
namespace helper {

#include "camera_parameter_set_members.h"

}  // namespace helper
}  // namespace V1_0
}  // namespace common
}  // namespace camera
}  // namespace hardware
}  // namespace android
