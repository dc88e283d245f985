// Host stand-in for the platform's camera parameter set, behaving as the
// platform's class does in every supported generation:
// - unflatten clears the set and walks the text: the key runs from the
//   current position to the next '=' (even across ';'), the value from there
//   to the next ';' or the end; no '=' left ends the walk. An empty key is
//   kept; a later duplicate replaces the earlier value.
// - get returns NULL for an absent key and for an empty value.
// - set silently does nothing when the key or the value holds '=' or ';'.
// - flatten joins "key=value" with ';' in byte order of the keys.
// Where the platform crashes (set or get given NULL), this aborts with a
// message. The vendor-available copy of the class (camera-helper/) is the
// same class in another namespace: both take their declaration from
// camera_parameter_set.h.
#ifndef HOST_CAMERA_CAMERAPARAMETERS_H
#define HOST_CAMERA_CAMERAPARAMETERS_H

#include <map>
#include <string>

#include <utils/String8.h>

namespace android {

#include <camera/camera_parameter_set.h>

}  // namespace android

#endif
