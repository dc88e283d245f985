/*
 * Checks that the platform CameraParameters and its vendor helper copy behave alike by running
 * each typed test on both classes. Tests build a set from flattened text, change it with set,
 * remove and unflatten, and compare the output of flatten, which lists keys in byte order. Other
 * tests cover String8's small interface, aborts on null arguments, and the log header's default
 * tag.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include <CameraParameters.h>  // the vendor-available copy
#include <camera/CameraParameters.h>
#include <log/log.h>
#include <utils/String8.h>

#include "capture.h"

namespace {

using android::String8;

// The platform's class and its vendor-available copy behave the same.
template <typename Parameters>
class ParameterSet : public ::testing::Test {};
using ParameterClasses = ::testing::Types<android::CameraParameters,
                                          android::hardware::camera::common::V1_0::helper::CameraParameters>;
// Death tests get their own suite whose name ends in DeathTest, so gtest runs them before the
// other tests.
TYPED_TEST_SUITE(ParameterSet, ParameterClasses);
template <typename Parameters>
using ParameterSetDeathTest = ParameterSet<Parameters>;
TYPED_TEST_SUITE(ParameterSetDeathTest, ParameterClasses);

// Copies the flattened String8 into a std::string so that comparisons use string equality.
template <typename Parameters>
std::string flat(const Parameters &params)
{
    return std::string(params.flatten());
}

TYPED_TEST(ParameterSet, FlattensInByteOrderOfTheKeys)
{
    using CameraParameters = TypeParam;
    // Byte order puts uppercase "Zeta" first, and "a-b" before "antibanding" because '-' (0x2d) is
    // below 'n' (0x6e); the two-byte key sorts last because its first byte, 0xc3, is above every
    // ASCII byte.
    CameraParameters params(String8("zoom=0;Zeta=1;antibanding=auto;a-b=x;\xc3\xa9=2;preview-size=640x480"));
    EXPECT_EQ(flat(params), "Zeta=1;a-b=x;antibanding=auto;preview-size=640x480;zoom=0;\xc3\xa9=2");
    EXPECT_EQ(flat(CameraParameters()), "");
}

// In "a=1;;b=2;" the second key runs from the extra ';' to '=', giving ";b", and ';' (0x3b) sorts
// before 'a'.
TYPED_TEST(ParameterSet, UnflattenWalksKeysToTheNextEqualsAndValuesToTheNextSemicolon)
{
    using CameraParameters = TypeParam;
    struct {
        const char *text;
        const char *flattened;  // the whole set afterwards
    } cases[] = {
        {"a=1;b=2", "a=1;b=2"},
        {"a=x=y", "a=x=y"},                         // the value runs to ';'
        {"junk;scene-mode=hdr", "junk;scene-mode=hdr"},  // the key runs across ';'
        {"=v;b=2", "=v;b=2"},                       // an empty key is kept
        {"a=;b=2", "a=;b=2"},                       // an empty value is kept
        {"a=1;;b=2;", ";b=2;a=1"},                  // the key ";b", sorted first
        {"a=1;a=2", "a=2"},                         // a later duplicate replaces
        {"b=1;a=1;b=2", "a=1;b=2"},
        {"a=1;trailing", "a=1"},                    // no '=' left ends the walk
        {"", ""},
        {"no-equals-at-all", ""},
    };
    for (const auto &c : cases) {
        CameraParameters params(String8(c.text));
        EXPECT_EQ(flat(params), c.flattened) << c.text;
    }
}

TYPED_TEST(ParameterSet, GetAnswersNullForAbsentKeysAndEmptyValues)
{
    using CameraParameters = TypeParam;
    // "video-size=" has an empty value and reads back as null, while the empty key "" holds v.
    CameraParameters params(String8("junk;scene-mode=hdr;video-size=;zoom=2;=v"));
    EXPECT_STREQ(params.get("junk;scene-mode"), "hdr");
    EXPECT_EQ(params.get("scene-mode"), nullptr);
    EXPECT_EQ(params.get("video-size"), nullptr);
    EXPECT_EQ(params.get("missing"), nullptr);
    EXPECT_STREQ(params.get("zoom"), "2");
    EXPECT_STREQ(params.get(""), "v");
}

TYPED_TEST(ParameterSet, UnflattenReplacesTheWholeSet)
{
    using CameraParameters = TypeParam;
    CameraParameters params(String8("a=1;b=2"));
    // unflatten discards a and b rather than merging with them.
    params.unflatten(String8("c=3"));
    EXPECT_EQ(params.get("a"), nullptr);
    EXPECT_EQ(flat(params), "c=3");
}

TYPED_TEST(ParameterSet, SetSilentlyRefusesSeparatorsAndReplacesValues)
{
    using CameraParameters = TypeParam;
    CameraParameters params(String8("a=1"));
    // The refused calls below leave the set unchanged and must log nothing on standard error.
    FdCapture log(2);
    params.set("b;c", "1");
    params.set("b=c", "1");
    // Values are refused for ';' and also for '=', although unflatten accepts '=' inside a value.
    params.set("b", "1;c=2");
    params.set("b", "x=y");
    EXPECT_EQ(flat(params), "a=1");
    EXPECT_EQ(log.text(), "");
    params.set("a", "2");
    // An empty value is stored and flattens as "aa="; removing an absent key changes nothing.
    params.set("aa", "");
    EXPECT_EQ(flat(params), "a=2;aa=");
    params.remove("a");
    params.remove("absent");
    EXPECT_EQ(flat(params), "aa=");
}

TYPED_TEST(ParameterSet, ValuesFromGetStayValidUntilTheirKeyChanges)
{
    using CameraParameters = TypeParam;
    CameraParameters params(String8("k=v;z=1"));
    // The pointer is taken before 100 insertions; it must still read v because key k itself is
    // never changed.
    const char *value = params.get("k");
    for (int i = 0; i < 100; ++i)
        params.set(("key" + std::to_string(i)).c_str(), "x");
    EXPECT_STREQ(value, "v");
}

TYPED_TEST(ParameterSet, KeyConstantsAreThePlatformTexts)
{
    using CameraParameters = TypeParam;
    EXPECT_STREQ(CameraParameters::KEY_SUPPORTED_SCENE_MODES, "scene-mode-values");
    EXPECT_STREQ(CameraParameters::KEY_VIDEO_SNAPSHOT_SUPPORTED, "video-snapshot-supported");
}

TYPED_TEST(ParameterSetDeathTest, NullArgumentsAbortAsTheyCrashADevice)
{
    using CameraParameters = TypeParam;
    CameraParameters params(String8("a=1"));
    // The expected text is matched as a regular expression against the dying child's standard
    // error.
    EXPECT_DEATH(params.set(nullptr, "1"), "CameraParameters::set: given NULL");
    EXPECT_DEATH(params.set("a", nullptr), "CameraParameters::set: given NULL");
    EXPECT_DEATH(params.get(nullptr), "CameraParameters::get: given NULL");
}

TEST(String8, OffersOnlyWhatEveryGenerationHas)
{
    // The build fails if const char * converts implicitly to String8.
    static_assert(!std::is_convertible<const char *, String8>::value, "text constructor is explicit");
    String8 text("abc");
    const char *raw = text;
    EXPECT_STREQ(raw, "abc");
    EXPECT_EQ(text.length(), 3u);
    EXPECT_FALSE(text.isEmpty());
    EXPECT_TRUE(String8().isEmpty());
    // The two-argument constructor takes a length and keeps the first 2 bytes.
    EXPECT_EQ(std::string(String8("abcdef", 2)), "ab");
}

TEST(String8DeathTest, NullTextAborts)
{
    EXPECT_DEATH(String8(static_cast<const char *>(nullptr)), "String8: constructed from NULL");
}

// A file that includes the log header without naming a tag gets the
// platform's NULL tag.
TEST(LogHeader, DefinesANullTagWhenNoneIsDefined)
{
    const char *tag = LOG_TAG;
    EXPECT_EQ(tag, nullptr);
}

}  // namespace
