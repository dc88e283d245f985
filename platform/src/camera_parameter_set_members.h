// The members of the camera parameter set, shared by the platform's class
// and its vendor-available copy: included inside each one's namespace,
// after <stdio.h>, <stdlib.h> and <string.h>.

const char CameraParameters::KEY_SUPPORTED_SCENE_MODES[] = "scene-mode-values";
const char CameraParameters::KEY_VIDEO_SNAPSHOT_SUPPORTED[] = "video-snapshot-supported";

namespace {

// The platform dereferences these arguments unchecked.
const char *required(const char *text, const char *call)
{
    if (text == NULL) {
        fprintf(stderr, "CameraParameters::%s: given NULL (a device would crash here)\n", call);
        abort();
    }
    return text;
}

}  // namespace

// Entries come out in std::map's sorted key order, joined as key=value with ';' between pairs; an
// empty set flattens to an empty string.
String8 CameraParameters::flatten() const
{
    std::string flat;
    for (std::map<std::string, std::string>::const_iterator it = mMap.begin(); it != mMap.end();
         ++it) {
        if (it != mMap.begin())
            flat += ';';
        flat += it->first;
        flat += '=';
        flat += it->second;
    }
    return String8(flat.c_str());
}

// The key runs from the current position to the next '=', even across a ';', and the value runs to
// the next ';'. For example, "a;b=1;c=2" gives "a;b"→"1" and "c"→"2". Text with no further '='
// ends the loop, and a repeated key keeps its last value.
void CameraParameters::unflatten(const String8 &params)
{
    mMap.clear();
    const char *at = params;
    for (;;) {
        const char *equals = strchr(at, '=');
        if (equals == NULL)
            return;
        std::string key(at, equals);
        const char *value = equals + 1;
        const char *semicolon = strchr(value, ';');
        if (semicolon == NULL) {
            mMap[key] = value;
            return;
        }
        mMap[key] = std::string(value, semicolon);
        at = semicolon + 1;
    }
}

void CameraParameters::set(const char *key, const char *value)
{
    required(key, "set");
    required(value, "set");
    // A pair holding '=' or ';' is dropped without notice, since flatten could not write it in a
    // form that unflatten reads back as the same pair.
    if (strpbrk(key, "=;") != NULL || strpbrk(value, "=;") != NULL)
        return;
    mMap[key] = value;
}

const char *CameraParameters::get(const char *key) const
{
    std::map<std::string, std::string>::const_iterator it = mMap.find(required(key, "get"));
    // An empty value answers NULL, the same as a missing key.
    if (it == mMap.end() || it->second.empty())
        return NULL;
    return it->second.c_str();
}

void CameraParameters::remove(const char *key)
{
    mMap.erase(required(key, "remove"));
}
