#include <camera/CameraParameters.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace android {

#include "camera_parameter_set_members.h"

}  // namespace android
