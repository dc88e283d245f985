/*
 * Checks the wrapper's parameter fix-ups in both directions: get_parameters must give the service
 * a rewritten copy of the vendor's string, and set_parameters must give the vendor a rewritten
 * copy of the service's. Each case sets the vendor's behaviour through ctl, opens a device and
 * calls through its ops table. Results are read back with parse, which splits flat text as the
 * platform's parameter class does. Standard error is captured and matched exactly. Further tests
 * check that each string goes back to its owner once: vendor strings through put_parameters, the
 * wrapper's copies by being freed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include <utils/String8.h>

#include "capture.h"
#include "hal_fixture.h"

namespace {

using Params = std::map<std::string, std::string>;

// Read as the platform's parameter class reads it: the key runs to the next
// '=' (across ';'), the value to the next ';'.
Params parse(const char *flat)
{
    Params params;
    // A NULL or empty input, or trailing text with no '=', adds nothing.
    std::string text = flat ? flat : "";
    size_t at = 0;
    for (;;) {
        size_t equals = text.find('=', at);
        if (equals == std::string::npos)
            return params;
        size_t end = text.find(';', equals + 1);
        // substr with npos as its length takes the rest, so the last value runs to the end:
        // "x;y=3;z=4" gives "x;y"→"3" and "z"→"4".
        params[text.substr(at, equals - at)] =
            text.substr(equals + 1, end == std::string::npos ? end : end - equals - 1);
        if (end == std::string::npos)
            return params;
        at = end + 1;
    }
}

// The list the wrapper must offer for camera "0" in place of whatever scene modes the vendor
// lists.
const char kBackSceneModes[] =
    "auto,hdr,asd,action,portrait,landscape,night,night-portrait,theatre,beach,snow,sunset,"
    "steadyphoto,fireworks,sports,party,candlelight,backlight,flowers,AR";

// ---- vendor to service ----

struct GetCase {
    const char *name;
    // How many cameras the vendor reports; 3 where camera "2" is opened.
    int cameras;
    const char *id;
    const char *vendor;
    Params expected;  // "" value: key absent
};

class GetParameters : public Hal, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetParameters, OffersTheServiceItsView)
{
    const GetCase &c = GetParam();
    ctl->number_of_cameras = c.cameras;
    ctl->parameters_text = c.vendor;
    camera_device_t *device = open_ok(c.id);
    ASSERT_NE(device, nullptr);
    FdCapture log(2);
    char *params = device->ops->get_parameters(device);
    ASSERT_NE(params, nullptr);
    Params got = parse(params);
    for (const auto &want : c.expected) {
        if (want.second.empty())
            EXPECT_EQ(got.count(want.first), 0u) << want.first;
        else
            EXPECT_EQ(got[want.first], want.second) << want.first;
    }
    // Exactly one debug line is allowed; any other log output fails the case.
    EXPECT_EQ(log.text(), "D/Quillet: camera_fixup_getparams: get parameters fixed up\n");
    // the vendor's string went back once, after the copy existed
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_GET_PARAMETERS], 1);
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_PUT_PARAMETERS], 1);
    EXPECT_TRUE(ctl->put_after_get_returned);
    EXPECT_EQ(ctl->live_parameter_strings, 0);
    // The service must hold the wrapper's copy, never the pointer already handed back to the
    // vendor.
    EXPECT_NE(params, ctl->last_put_received);
    device->ops->put_parameters(device, params);
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_PUT_PARAMETERS], 1);  // the wrapper's copy is freed, not put
    close(device);
}

// Camera "1" is offered only "auto" and camera "2" keeps the vendor's list, while
// video-snapshot-supported reads "true" wherever it is checked. In the ae-bracket-hdr rows,
// scene-mode reads "hdr" only when the vendor value is exactly "HDR", even with no scene-mode key;
// otherwise the vendor's scene-mode passes through, or stays absent.
INSTANTIATE_TEST_SUITE_P(
    Vendor, GetParameters,
    ::testing::Values(
        GetCase{"back_camera", 2, "0", "scene-mode-values=auto,night;scene-mode=night",
                {{"scene-mode-values", kBackSceneModes},
                 {"video-snapshot-supported", "true"},
                 {"scene-mode", "night"}}},
        GetCase{"front_camera", 2, "1", "scene-mode-values=auto,night,hdr;video-snapshot-supported=false",
                {{"scene-mode-values", "auto"}, {"video-snapshot-supported", "true"}}},
        GetCase{"third_camera_keeps_vendor_list", 3, "2", "scene-mode-values=auto,sports;zoom=0",
                {{"scene-mode-values", "auto,sports"}, {"video-snapshot-supported", "true"}, {"zoom", "0"}}},
        GetCase{"vendor_hdr_on", 2, "0", "ae-bracket-hdr=HDR;scene-mode=auto",
                {{"scene-mode", "hdr"}, {"ae-bracket-hdr", "HDR"}}},
        GetCase{"vendor_hdr_on_no_scene_mode", 2, "0", "ae-bracket-hdr=HDR", {{"scene-mode", "hdr"}}},
        GetCase{"vendor_hdr_lower_case", 2, "0", "ae-bracket-hdr=hdr;scene-mode=auto", {{"scene-mode", "auto"}}},
        GetCase{"vendor_hdr_off", 2, "0", "ae-bracket-hdr=Off;scene-mode=beach", {{"scene-mode", "beach"}}},
        GetCase{"vendor_hdr_absent", 2, "0", "scene-mode=snow", {{"scene-mode", "snow"}}},
        GetCase{"vendor_hdr_absent_no_scene_mode", 2, "0", "zoom=1", {{"scene-mode", ""}}}),
    [](const ::testing::TestParamInfo<GetCase> &i) { return i.param.name; });

// The vendor's own string is fetched straight from the vendor device and put back there. A
// matching key count, with every value except the two replaced keys unchanged, shows that no key
// is lost or added.
TEST_F(OpenCamera, GetOfTheVendorsRealisticStringKeepsEveryOtherKey)
{
    const char *vendor_text = ctl->last_opened->ops->get_parameters(ctl->last_opened);
    Params vendor_params = parse(vendor_text);
    ctl->last_opened->ops->put_parameters(ctl->last_opened, const_cast<char *>(vendor_text));
    EXPECT_GT(vendor_params.size(), 100u);

    char *params = device->ops->get_parameters(device);
    Params got = parse(params);
    device->ops->put_parameters(device, params);
    EXPECT_EQ(got.size(), vendor_params.size());
    for (const auto &pair : vendor_params) {
        if (pair.first != "scene-mode-values" && pair.first != "video-snapshot-supported") {
            EXPECT_EQ(got[pair.first], pair.second) << pair.first;
        }
    }
}

// What the camera service of 5.0 to 7.1 does with get_parameters' answer:
// a String8 of it (the platform's crashes on NULL, the host's aborts), then
// put_parameters.
std::string as_the_service_reads(camera_device_t *device, camera_device_t *through)
{
    // get and put run through one device's ops table while passing another pointer, so a NULL
    // device can be passed without needing a NULL ops table.
    char *params = through->ops->get_parameters(device);
    android::String8 text(params);
    through->ops->put_parameters(device, params);
    return std::string(static_cast<const char *>(text));
}

// With no vendor string the service still receives non-NULL empty text, and nothing is put back to
// the vendor because it handed nothing out.
TEST_F(OpenCamera, GetWithNoVendorStringAnswersEmptyParameters)
{
    ctl->get_returns_null = 1;
    FdCapture log(2);
    EXPECT_EQ(as_the_service_reads(device, device), "");
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_PUT_PARAMETERS], 0);
    EXPECT_EQ(log.text(), "E/Quillet: vendor camera returned no parameters\n");
}

// A NULL device reaches no vendor slot: get answers empty text, set answers -22 (-EINVAL), and put
// accepts NULL and frees a heap string regardless.
TEST_F(OpenCamera, NullDeviceParameterCalls)
{
    EXPECT_EQ(as_the_service_reads(nullptr, device), "");
    EXPECT_EQ(device->ops->set_parameters(nullptr, "a=1"), -22);
    device->ops->put_parameters(nullptr, nullptr);
    device->ops->put_parameters(nullptr, strdup("freed whatever the device"));
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_GET_PARAMETERS] + ctl->calls[VENDOR_SLOT_SET_PARAMETERS] +
                  ctl->calls[VENDOR_SLOT_PUT_PARAMETERS],
              0);
}

TEST_F(Hal, GetFromAnEmptyVendorSlotAnswersEmptyParameters)
{
    // Setting the get slot's bit in empty_slots leaves that vendor slot empty, and the wrapper
    // must still answer empty text without calling it.
    ctl->empty_slots = 1u << VENDOR_SLOT_GET_PARAMETERS;
    camera_device_t *device = open_ok("0");
    EXPECT_EQ(as_the_service_reads(device, device), "");
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_GET_PARAMETERS], 0);
    close(device);
}

// ---- service to vendor ----

struct SetCase {
    const char *name;
    const char *service;
    Params expected;  // "" value: key absent
    const char *log;
};

// Values every set hands the vendor, whatever the service sent; the locks_forced_open case sends
// the opposite of each.
const Params kForced = {{"antibanding", "auto"},          {"auto-exposure", "center-weighted"},
                        {"denoise", "denoise-on"},         {"auto-exposure-lock", "false"},
                        {"auto-whitebalance-lock", "false"}};

// Case values overwrite the forced ones, so a case can also demand that a key be absent by giving
// it "".
Params with_forced(Params extra)
{
    Params all = kForced;
    for (const auto &pair : extra)
        all[pair.first] = pair.second;
    return all;
}

const char kSetLog[] = "D/Quillet: camera_fixup_setparams: set parameters fixed up\n";

class SetParameters : public OpenCamera, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetParameters, HandsTheVendorItsKeys)
{
    const SetCase &c = GetParam();
    // A distinctive vendor result shows that set_parameters passes the vendor's answer back
    // unchanged.
    ctl->slot_result = -7;
    FdCapture log(2);
    EXPECT_EQ(device->ops->set_parameters(device, c.service), -7);
    Params got = parse(ctl->last_set_parameters);
    for (const auto &want : c.expected) {
        if (want.second.empty())
            EXPECT_EQ(got.count(want.first), 0u) << want.first;
        else
            EXPECT_EQ(got[want.first], want.second) << want.first;
    }
    // Any Fixup line a case expects must come before the closing debug line.
    EXPECT_EQ(log.text(), std::string(c.log) + kSetLog);

    // the exported fix-up gives the same text for any camera id
    auto fixup = exported<char *(*)(int, const char *)>("camera_fixup_setparams");
    ASSERT_NE(fixup, nullptr);
    for (int id : {0, 1, 5}) {
        char *text = fixup(id, c.service);
        EXPECT_STREQ(text, ctl->last_set_parameters);
        // The exported fix-up returns heap text that the caller frees.
        free(text);
    }
}

// Service scene-mode "hdr" becomes "auto" with ae-bracket-hdr=HDR and scene-detect=on, while any
// other value, compared case-sensitively, turns both off. camera-mode is 1 unless recording-hint
// is "true"; then it is 0, power-mode becomes Low_Power, and a non-empty video-size replaces
// picture-size.
INSTANTIATE_TEST_SUITE_P(
    Service, SetParameters,
    ::testing::Values(
        SetCase{"hdr", "scene-mode=hdr;picture-size=4128x3096",
                with_forced({{"scene-mode", "auto"}, {"ae-bracket-hdr", "HDR"}, {"scene-detect", "on"},
                             {"camera-mode", "1"}, {"picture-size", "4128x3096"}, {"power-mode", ""}}),
                "D/Quillet: Fixup: Hdr enabled\n"},
        SetCase{"night", "scene-mode=night;ae-bracket-hdr=HDR;scene-detect=on",
                with_forced({{"scene-mode", "night"}, {"ae-bracket-hdr", "Off"}, {"scene-detect", "off"}}),
                "D/Quillet: Fixup: Hdr disabled\n"},
        SetCase{"hdr_upper_case_is_not_hdr", "scene-mode=HDR",
                with_forced({{"scene-mode", "HDR"}, {"ae-bracket-hdr", "Off"}}), "D/Quillet: Fixup: Hdr disabled\n"},
        SetCase{"no_scene_mode", "zoom=2",
                with_forced({{"zoom", "2"}, {"camera-mode", "1"}, {"scene-mode", ""}, {"ae-bracket-hdr", ""},
                             {"scene-detect", ""}}),
                ""},
        SetCase{"locks_forced_open",
                "auto-exposure-lock=true;auto-whitebalance-lock=true;antibanding=50hz;"
                "auto-exposure=spot-metering;denoise=denoise-off",
                with_forced({}), ""},
        SetCase{"recording", "recording-hint=true;video-size=1920x1080;picture-size=4128x3096;power-mode=Normal_Power",
                with_forced({{"camera-mode", "0"}, {"power-mode", "Low_Power"}, {"picture-size", "1920x1080"}}), ""},
        SetCase{"recording_without_video_size", "recording-hint=true;picture-size=4128x3096",
                with_forced({{"camera-mode", "0"}, {"power-mode", "Low_Power"}, {"picture-size", "4128x3096"}}), ""},
        SetCase{"not_recording", "recording-hint=false;video-size=1920x1080;picture-size=4128x3096;power-mode=Normal_Power",
                with_forced({{"camera-mode", "1"}, {"power-mode", "Normal_Power"}, {"picture-size", "4128x3096"}}), ""},
        SetCase{"recording_with_empty_video_size", "recording-hint=true;video-size=;picture-size=4128x3096",
                with_forced({{"camera-mode", "0"}, {"power-mode", "Low_Power"}, {"picture-size", "4128x3096"}}), ""},
        // the platform's get answers NULL for an empty value: no scene mode
        SetCase{"empty_scene_mode_is_absent", "scene-mode=;zoom=1",
                with_forced({{"ae-bracket-hdr", ""}, {"scene-detect", ""}, {"zoom", "1"}}), ""},
        // the platform reads the key up to the '=': "junk;scene-mode"
        SetCase{"key_read_across_a_semicolon", "junk;scene-mode=hdr",
                with_forced({{"junk;scene-mode", "hdr"}, {"scene-mode", ""}, {"ae-bracket-hdr", ""}}), ""},
        SetCase{"empty", "", with_forced({{"camera-mode", "1"}}), ""}),
    [](const ::testing::TestParamInfo<SetCase> &i) { return i.param.name; });

// Keys arrive in sorted order, not the order sent: picture-size from the service lands between
// denoise and scene-detect.
TEST_F(OpenCamera, SetFlattensInKeyOrder)
{
    device->ops->set_parameters(device, "scene-mode=hdr;picture-size=1x1");
    EXPECT_STREQ(ctl->last_set_parameters,
                 "ae-bracket-hdr=HDR;antibanding=auto;auto-exposure=center-weighted;"
                 "auto-exposure-lock=false;auto-whitebalance-lock=false;camera-mode=1;"
                 "denoise=denoise-on;picture-size=1x1;scene-detect=on;scene-mode=auto");
}

TEST_F(OpenCamera, SetOfNoStringIsRefused)
{
    FdCapture log(2);
    // A NULL string is refused with -22 before the vendor is reached.
    EXPECT_EQ(device->ops->set_parameters(device, nullptr), -22);
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_SET_PARAMETERS], 0);
    EXPECT_EQ(log.text(), "E/Quillet: camera service gave no parameters to set\n");
}

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds supply their own allocator, so the heap figure is checked only without them.
#define KQ_HEAP_COUNTED 0
#else
#define KQ_HEAP_COUNTED 1
#endif

TEST_F(OpenCamera, EveryStringIsFreedExactlyOnce)
{
    if (!KQ_HEAP_COUNTED)
        GTEST_SKIP() << "the sanitizer build checks this with its leak and double-free checks";
    auto cycle = [this] {
        char *params = device->ops->get_parameters(device);
        device->ops->put_parameters(device, params);
        device->ops->set_parameters(device, "scene-mode=hdr;recording-hint=true;video-size=1x1");
    };
    for (int i = 0; i < 3; ++i)  // the vendor keeps the last set string: let it settle first
        cycle();
    // One string lost per cycle would be kilobytes; the allocator may hand
    // out a chunk a few bytes larger than before (seen on 32-bit ARM).
    long before = static_cast<long>(mallinfo2().uordblks);
    for (int i = 0; i < 1000; ++i)
        cycle();
    // uordblks counts bytes in use, so the difference is the net heap growth over the 1000 counted
    // cycles.
    EXPECT_LT(static_cast<long>(mallinfo2().uordblks) - before, 512);
    // One put per cycle: 3 warm-up cycles plus 1000 counted ones give 1003.
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_PUT_PARAMETERS], 1003);
    EXPECT_EQ(ctl->live_parameter_strings, 0);
}

}  // namespace
