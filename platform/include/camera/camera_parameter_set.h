// The declaration of the camera parameter set, shared by the platform's
// class and its vendor-available copy: included inside each one's namespace,
// after <map>, <string> and <utils/String8.h>.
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
