// Host stand-in for the platform's camera parameter set: flattened
// "key=value;key=value" text on the outside, a map sorted by key inside.
#ifndef HOST_CAMERA_CAMERAPARAMETERS_H
#define HOST_CAMERA_CAMERAPARAMETERS_H

#include <map>
#include <string>

#include <utils/String8.h>

namespace android {

class CameraParameters {
public:
    CameraParameters() = default;
    explicit CameraParameters(const String8 &params) { unflatten(params); }

    // Keys in sorted byte order, no trailing ';'.
    String8 flatten() const;
    // Replaces the set with the pairs of params: pairs split at ';', key and
    // value at the first '='; a pair without '=' or with an empty key is skipped.
    void unflatten(const String8 &params);

    // Refuses (and logs) a key or value holding '=' or ';', or none at all,
    // leaving the set unchanged.
    void set(const char *key, const char *value);
    void set(const char *key, int value);
    // The value, or NULL when the key is absent. Valid until the key is set
    // again or removed.
    const char *get(const char *key) const;
    int getInt(const char *key) const;
    void remove(const char *key);
    size_t size() const { return mMap.size(); }

    static const char KEY_SCENE_MODE[];
    static const char KEY_SUPPORTED_SCENE_MODES[];
    static const char KEY_VIDEO_SNAPSHOT_SUPPORTED[];
    static const char KEY_RECORDING_HINT[];
    static const char KEY_VIDEO_SIZE[];
    static const char KEY_PICTURE_SIZE[];
    static const char KEY_ANTIBANDING[];
    static const char KEY_AUTO_EXPOSURE_LOCK[];
    static const char KEY_AUTO_WHITEBALANCE_LOCK[];

private:
    std::map<std::string, std::string> mMap;
};

}  // namespace android

#endif
