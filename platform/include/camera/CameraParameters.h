// Host stand-in for the platform's camera parameter set: flattened
// "key=value;key=value" text on the outside. Inside, the unflattened text is
// kept as one buffer with its separators turned into NULs, indexed by a
// vector of entries sorted by key; keys and values given to set() are owned
// separately. A parse is one copy and one scan, plus a sort only when the
// text is not already in key order.
#ifndef HOST_CAMERA_CAMERAPARAMETERS_H
#define HOST_CAMERA_CAMERAPARAMETERS_H

#include <stddef.h>

#include <deque>
#include <string>
#include <vector>

#include <utils/String8.h>

namespace android {

class CameraParameters {
public:
    CameraParameters() = default;
    explicit CameraParameters(const String8 &params) { unflatten(params); }
    // The entries point into the object's own buffers, so copies re-parse.
    CameraParameters(const CameraParameters &other) { unflatten(other.flatten()); }
    CameraParameters &operator=(const CameraParameters &other)
    {
        if (this != &other)
            unflatten(other.flatten());
        return *this;
    }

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
    size_t size() const { return mEntries.size(); }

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
    struct Entry {
        const char *key;
        size_t key_length;
        const char *value;
        size_t value_length;
    };
    // Index of the first entry whose key is not below key.
    size_t position(const char *key, size_t length) const;
    bool holds(size_t at, const char *key, size_t length) const;
    void sort_and_deduplicate();

    std::string mText;               // unflattened text, separators replaced by NULs
    std::vector<Entry> mEntries;     // sorted by key, each key once
    std::deque<std::string> mOwned;  // keys and values from set(); a deque keeps them in place
};

}  // namespace android

#endif
