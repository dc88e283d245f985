// Host stand-in for the vendor-available copy of the camera parameter set
// (the static library android.hardware.camera.common@1.0-helper, from 8.1):
// the platform's class, with the same behaviour, in the helper's namespace.
#ifndef HOST_CAMERA_HELPER_CAMERAPARAMETERS_H
#define HOST_CAMERA_HELPER_CAMERAPARAMETERS_H

#include <map>
#include <string>

#include <utils/String8.h>

namespace android {
namespace hardware {
namespace camera {
namespace common {
namespace V1_0 {
namespace helper {

#include <camera/camera_parameter_set.h>

}  // namespace helper
}  // namespace V1_0
}  // namespace common
}  // namespace camera
}  // namespace hardware
}  // namespace android

#endif
