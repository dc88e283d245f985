#include <camera/CameraParameters.h>

#include <stdlib.h>
#include <string.h>

#include <log/log.h>

namespace android {

const char CameraParameters::KEY_SCENE_MODE[] = "scene-mode";
const char CameraParameters::KEY_SUPPORTED_SCENE_MODES[] = "scene-mode-values";
const char CameraParameters::KEY_VIDEO_SNAPSHOT_SUPPORTED[] = "video-snapshot-supported";
const char CameraParameters::KEY_RECORDING_HINT[] = "recording-hint";
const char CameraParameters::KEY_VIDEO_SIZE[] = "video-size";
const char CameraParameters::KEY_PICTURE_SIZE[] = "picture-size";
const char CameraParameters::KEY_ANTIBANDING[] = "antibanding";
const char CameraParameters::KEY_AUTO_EXPOSURE_LOCK[] = "auto-exposure-lock";
const char CameraParameters::KEY_AUTO_WHITEBALANCE_LOCK[] = "auto-whitebalance-lock";

static const char LOG_TAG[] = "CameraParams";

String8 CameraParameters::flatten() const
{
    size_t length = 0;
    for (const auto &pair : mMap)
        length += pair.first.size() + pair.second.size() + 2;
    std::string flat;
    flat.reserve(length);
    for (const auto &pair : mMap) {
        if (!flat.empty())
            flat += ';';
        flat += pair.first;
        flat += '=';
        flat += pair.second;
    }
    return String8(std::move(flat));
}

void CameraParameters::unflatten(const String8 &params)
{
    mMap.clear();
    const char *cursor = params.string();
    while (*cursor != '\0') {
        const char *end = strchr(cursor, ';');
        size_t pair_length = end ? static_cast<size_t>(end - cursor) : strlen(cursor);
        const char *equals = static_cast<const char *>(memchr(cursor, '=', pair_length));
        if (equals != nullptr && equals != cursor) {
            std::string key(cursor, static_cast<size_t>(equals - cursor));
            mMap[std::move(key)].assign(equals + 1, cursor + pair_length);
        }
        if (end == nullptr)
            break;
        cursor = end + 1;
    }
}

void CameraParameters::set(const char *key, const char *value)
{
    if (key == nullptr || value == nullptr || strpbrk(key, "=;") != nullptr ||
        strpbrk(value, "=;") != nullptr || key[0] == '\0') {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "refused key \"%s\" or value \"%s\"",
                            key ? key : "(null)", value ? value : "(null)");
        return;
    }
    mMap[key] = value;
}

void CameraParameters::set(const char *key, int value)
{
    set(key, std::to_string(value).c_str());
}

const char *CameraParameters::get(const char *key) const
{
    if (key == nullptr)
        return nullptr;
    auto found = mMap.find(key);
    return found == mMap.end() ? nullptr : found->second.c_str();
}

int CameraParameters::getInt(const char *key) const
{
    const char *value = get(key);
    return value ? static_cast<int>(strtol(value, nullptr, 10)) : -1;
}

void CameraParameters::remove(const char *key)
{
    if (key != nullptr)
        mMap.erase(key);
}

}  // namespace android
