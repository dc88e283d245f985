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
// message.
#ifndef HOST_CAMERA_CAMERAPARAMETERS_H
#define HOST_CAMERA_CAMERAPARAMETERS_H

#include <map>
#include <string>

#include <utils/String8.h>

namespace android {

class CameraParameters {
public:
    CameraParameters() {}
    explicit CameraParameters(const String8 &params) { unflatten(params); }

    String8 flatten() const;
    void unflatten(const String8 &params);

    void set(const char *key, const char *value);
    // Valid until the key is set again or removed.
    const char *get(const char *key) const;
    void remove(const char *key);

    static const char KEY_SUPPORTED_SCENE_MODES[];
    static const char KEY_VIDEO_SNAPSHOT_SUPPORTED[];

private:
    std::map<std::string, std::string> mMap;
};

}  // namespace android

#endif
