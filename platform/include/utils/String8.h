// Host stand-in for the platform's String8: an owned, NUL-terminated text.
// It offers only what every supported platform generation has publicly:
// no string() (private from Android 15 on), no c_str() (8.0 on), no size().
// The platform's text constructor calls strlen on its argument, so NULL
// crashes a device; here it aborts with a message instead.
#ifndef HOST_UTILS_STRING8_H
#define HOST_UTILS_STRING8_H

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace android {

class String8 {
public:
    String8() {}
    explicit String8(const char *text) : mText(checked(text)) {}
    explicit String8(const char *text, size_t length) : mText(checked(text), length) {}

    operator const char *() const { return mText.c_str(); }
    size_t length() const { return mText.size(); }
    bool isEmpty() const { return mText.empty(); }

    bool operator==(const String8 &other) const { return mText == other.mText; }
    bool operator!=(const String8 &other) const { return mText != other.mText; }
    bool operator<(const String8 &other) const { return mText < other.mText; }

private:
    static const char *checked(const char *text)
    {
        if (text == NULL) {
            fputs("String8: constructed from NULL (a device would crash here)\n", stderr);
            abort();
        }
        return text;
    }

    std::string mText;
};

}  // namespace android

#endif
