// Host stand-in for the platform's String8: an owned, NUL-terminated text.
#ifndef HOST_UTILS_STRING8_H
#define HOST_UTILS_STRING8_H

#include <stddef.h>

#include <string>

namespace android {

class String8 {
public:
    String8() = default;
    String8(const char *text) : mText(text ? text : "") {}
    String8(const char *text, size_t length) : mText(text ? text : "", text ? length : 0) {}
    explicit String8(std::string text) : mText(std::move(text)) {}

    const char *string() const { return mText.c_str(); }
    const char *c_str() const { return mText.c_str(); }
    size_t length() const { return mText.size(); }
    size_t size() const { return mText.size(); }
    bool isEmpty() const { return mText.empty(); }

    bool operator==(const String8 &other) const { return mText == other.mText; }
    bool operator!=(const String8 &other) const { return mText != other.mText; }
    bool operator<(const String8 &other) const { return mText < other.mText; }

private:
    std::string mText;
};

}  // namespace android

#endif
