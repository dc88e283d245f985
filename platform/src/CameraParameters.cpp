#include <camera/CameraParameters.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

namespace {

// Byte order, as std::string and the platform's sorted map compare.
int compare_keys(const char *a, size_t a_length, const char *b, size_t b_length)
{
    int c = memcmp(a, b, a_length < b_length ? a_length : b_length);
    if (c != 0)
        return c;
    return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

// Calls visit(offset) for every ';' and '=' of text, in order, 16 bytes at a
// time where SSE2 is there. visit may overwrite bytes already visited.
template <typename Visit>
void for_each_separator(const char *text, size_t size, Visit visit)
{
    size_t at = 0;
#ifdef __SSE2__
    const __m128i semicolons = _mm_set1_epi8(';');
    const __m128i equals = _mm_set1_epi8('=');
    for (; at + 16 <= size; at += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(block, semicolons), _mm_cmpeq_epi8(block, equals))));
        for (; mask != 0; mask &= mask - 1)
            visit(at + static_cast<size_t>(__builtin_ctz(mask)));
    }
#endif
    for (; at < size; ++at)
        if (text[at] == ';' || text[at] == '=')
            visit(at);
}

}  // namespace

String8 CameraParameters::flatten() const
{
    size_t length = 0;
    for (const Entry &entry : mEntries)
        length += entry.key_length + entry.value_length + 2;
    if (length == 0)
        return String8();
    std::string flat(length - 1, '\0');  // no ';' after the last pair
    char *out = &flat[0];
    for (const Entry &entry : mEntries) {
        if (out != flat.data())
            *out++ = ';';
        memcpy(out, entry.key, entry.key_length);
        out += entry.key_length;
        *out++ = '=';
        memcpy(out, entry.value, entry.value_length);
        out += entry.value_length;
    }
    return String8(std::move(flat));
}

void CameraParameters::unflatten(const String8 &params)
{
    mEntries.clear();
    mOwned.clear();
    mText.assign(params.string(), params.length());
    char *text = &mText[0];
    const size_t none = static_cast<size_t>(-1);
    size_t pair_start = 0, equals = none;
    auto end_pair = [&](size_t pair_end) {
        if (equals != none && equals != pair_start) {
            text[equals] = '\0';
            text[pair_end] = '\0';  // at the end of the text this is its own terminator
            // field by field: a whole-record copy stalls on the stores just made
            Entry &entry = mEntries.emplace_back();
            entry.key = text + pair_start;
            entry.key_length = equals - pair_start;
            entry.value = text + equals + 1;
            entry.value_length = pair_end - equals - 1;
        }
        pair_start = pair_end + 1;
        equals = none;
    };
    mEntries.reserve(mText.size() / 16 + 1);
    for_each_separator(text, mText.size(), [&](size_t at) {
        if (text[at] == ';')
            end_pair(at);
        else if (equals == none)
            equals = at;
    });
    end_pair(mText.size());
    sort_and_deduplicate();
}

// A later pair of the same key replaces an earlier one.
void CameraParameters::sort_and_deduplicate()
{
    auto strictly_ordered = [](const Entry &a, const Entry &b) {
        return compare_keys(a.key, a.key_length, b.key, b.key_length) < 0;
    };
    if (std::adjacent_find(mEntries.begin(), mEntries.end(), [&](const Entry &a, const Entry &b) {
            return !strictly_ordered(a, b);
        }) == mEntries.end())
        return;
    std::stable_sort(mEntries.begin(), mEntries.end(), strictly_ordered);
    size_t kept = 0;
    for (size_t i = 0; i < mEntries.size(); ++i) {
        bool last_of_key = i + 1 == mEntries.size() || strictly_ordered(mEntries[i], mEntries[i + 1]);
        if (last_of_key)
            mEntries[kept++] = mEntries[i];
    }
    mEntries.resize(kept);
}

size_t CameraParameters::position(const char *key, size_t length) const
{
    auto at = std::lower_bound(mEntries.begin(), mEntries.end(), key,
                               [length](const Entry &e, const char *k) {
                                   return compare_keys(e.key, e.key_length, k, length) < 0;
                               });
    return static_cast<size_t>(at - mEntries.begin());
}

bool CameraParameters::holds(size_t at, const char *key, size_t length) const
{
    return at < mEntries.size() &&
           compare_keys(mEntries[at].key, mEntries[at].key_length, key, length) == 0;
}

void CameraParameters::set(const char *key, const char *value)
{
    if (key == nullptr || value == nullptr || key[0] == '\0' || strpbrk(key, "=;") != nullptr ||
        strpbrk(value, "=;") != nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "refused key \"%s\" or value \"%s\"",
                            key ? key : "(null)", value ? value : "(null)");
        return;
    }
    size_t key_length = strlen(key);
    const std::string &owned_value = mOwned.emplace_back(value);
    size_t at = position(key, key_length);
    if (holds(at, key, key_length)) {
        mEntries[at].value = owned_value.c_str();
        mEntries[at].value_length = owned_value.size();
        return;
    }
    const std::string &owned_key = mOwned.emplace_back(key, key_length);
    mEntries.insert(mEntries.begin() + static_cast<std::ptrdiff_t>(at),
                    {owned_key.c_str(), key_length, owned_value.c_str(), owned_value.size()});
}

void CameraParameters::set(const char *key, int value)
{
    set(key, std::to_string(value).c_str());
}

const char *CameraParameters::get(const char *key) const
{
    if (key == nullptr)
        return nullptr;
    size_t length = strlen(key);
    size_t at = position(key, length);
    return holds(at, key, length) ? mEntries[at].value : nullptr;
}

int CameraParameters::getInt(const char *key) const
{
    const char *value = get(key);
    return value ? static_cast<int>(strtol(value, nullptr, 10)) : -1;
}

void CameraParameters::remove(const char *key)
{
    if (key == nullptr)
        return;
    size_t length = strlen(key);
    size_t at = position(key, length);
    if (holds(at, key, length))
        mEntries.erase(mEntries.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace android
