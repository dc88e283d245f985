#include <gtest/gtest.h>

#include <string>

#include <camera/CameraParameters.h>

#include "capture.h"

namespace {

using android::CameraParameters;
using android::String8;

TEST(CameraParameters, RoundTripSortsKeysByteWise)
{
    CameraParameters params;
    params.unflatten(String8("zoom=0;Zeta=1;antibanding=auto;a-b=x;preview-size=640x480"));
    EXPECT_EQ(std::string(params.flatten().string()),
              "Zeta=1;a-b=x;antibanding=auto;preview-size=640x480;zoom=0");
    EXPECT_EQ(params.size(), 5u);
}

TEST(CameraParameters, SplitsPairsAtSemicolonsAndKeysAtTheFirstEquals)
{
    struct {
        const char *flat;
        const char *key;
        const char *value;  // nullptr: absent
    } cases[] = {
        {"a=1;b=2", "b", "2"},
        {"a=x=y", "a", "x=y"},
        {"a=;b=2", "a", ""},
        {"junk;b=2", "b", "2"},
        {"junk;b=2", "junk", nullptr},
        {"=v;b=2", "", nullptr},
        {"a=1;;b=2;", "b", "2"},
        {"a=1;a=2", "a", "2"},
        {"", "a", nullptr},
    };
    for (const auto &c : cases) {
        CameraParameters params(String8(c.flat));
        const char *got = params.get(c.key);
        if (c.value == nullptr)
            EXPECT_EQ(got, nullptr) << c.flat;
        else
            EXPECT_STREQ(got, c.value) << c.flat;
    }
}

TEST(CameraParameters, UnsortedInputWithRepeatsFlattensSortedLastWins)
{
    CameraParameters params(String8("b=1;a=1;c=1;a=2;b=2;preview-size-values=x;preview-size=y;a=3"));
    EXPECT_EQ(std::string(params.flatten().string()),
              "a=3;b=2;c=1;preview-size=y;preview-size-values=x");
    params.set("b", "new");
    params.set("aa", "inserted");
    EXPECT_EQ(std::string(params.flatten().string()),
              "a=3;aa=inserted;b=new;c=1;preview-size=y;preview-size-values=x");
}

TEST(CameraParameters, CopiesOwnTheirText)
{
    CameraParameters copy;
    {
        CameraParameters original(String8("k=v;z=1"));
        original.set("k", "changed");
        copy = original;
        CameraParameters constructed(original);
        EXPECT_STREQ(constructed.get("k"), "changed");
    }
    EXPECT_STREQ(copy.get("k"), "changed");
    EXPECT_EQ(std::string(copy.flatten().string()), "k=changed;z=1");
}

TEST(CameraParameters, UnflattenReplacesTheWholeSet)
{
    CameraParameters params(String8("a=1;b=2"));
    params.unflatten(String8("c=3"));
    EXPECT_EQ(params.get("a"), nullptr);
    EXPECT_EQ(std::string(params.flatten().string()), "c=3");
}

TEST(CameraParameters, SetRefusesSeparatorsAndKeepsTheSet)
{
    CameraParameters params(String8("a=1"));
    FdCapture log(2);
    params.set("b;c", "1");
    params.set("b=c", "1");
    params.set("b", "1;c=2");
    params.set("b", "x=y");
    params.set("b", nullptr);
    params.set(nullptr, "1");
    EXPECT_EQ(std::string(params.flatten().string()), "a=1");
    EXPECT_NE(log.text().find("E/CameraParams: "), std::string::npos);
    params.set("a", "2");
    params.set("n", 7);
    EXPECT_STREQ(params.get("a"), "2");
    EXPECT_EQ(params.getInt("n"), 7);
    EXPECT_EQ(params.getInt("missing"), -1);
    params.remove("a");
    EXPECT_EQ(std::string(params.flatten().string()), "n=7");
}

TEST(CameraParameters, KeyConstantsAreThePlatformTexts)
{
    EXPECT_STREQ(CameraParameters::KEY_SUPPORTED_SCENE_MODES, "scene-mode-values");
    EXPECT_STREQ(CameraParameters::KEY_VIDEO_SNAPSHOT_SUPPORTED, "video-snapshot-supported");
}

}  // namespace
