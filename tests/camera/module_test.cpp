/*
 * Exercises the wrapper module that the Hal fixture loads through hw_get_module: its module
 * record, the symbols it exports, the parameter class it links, and how its count, info, open and
 * close entries pass through to the vendor module. The vendor control block ctl steers the
 * vendor's answers and counts its calls. Its open_hook runs code in the middle of a vendor open,
 * which the lock tests use to call back into the wrapper while the wrapper holds its lock. Death
 * tests run such re-entrant cases in a child process with a 20-second alarm, so a deadlock ends
 * the child instead of the whole run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "hal_fixture.h"

namespace {

TEST_F(Hal, ModuleRecordFields)
{
    const hw_module_t &common = camera->common;
    // The record's constants are checked one by one, and every reserved word must be zero.
    EXPECT_EQ(common.tag, 0x48574D54u);
    EXPECT_EQ(common.module_api_version, 1);
    EXPECT_EQ(common.hal_api_version, 0);
    EXPECT_STREQ(common.id, "camera");
    EXPECT_STREQ(common.name, "Marlo Quillet");
    EXPECT_STREQ(common.author, "The Halvane Project");
    ASSERT_NE(common.methods, nullptr);
    EXPECT_NE(common.methods->open, nullptr);
    for (auto word : common.reserved)
        EXPECT_EQ(word, 0u);
    EXPECT_NE(camera->get_number_of_cameras, nullptr);
    EXPECT_NE(camera->get_camera_info, nullptr);
    // Only the two module entries above are filled; each optional entry after them, and every
    // reserved slot, stays null.
    EXPECT_EQ(camera->set_callbacks, nullptr);
    EXPECT_EQ(camera->get_vendor_tag_ops, nullptr);
    EXPECT_EQ(camera->open_legacy, nullptr);
    EXPECT_EQ(camera->set_torch_mode, nullptr);
    EXPECT_EQ(camera->init, nullptr);
    for (void *slot : camera->reserved)
        EXPECT_EQ(slot, nullptr);
}

TEST_F(Hal, ExportsTheOperationsAndHidesTheRest)
{
    // HMI is the module record's symbol. Each device operation is exported under a camera_ name,
    // alongside camera_fixup_setparams.
    for (const char *name :
         {"HMI", "camera_set_preview_window", "camera_set_callbacks", "camera_enable_msg_type",
          "camera_disable_msg_type", "camera_msg_type_enabled", "camera_start_preview",
          "camera_stop_preview", "camera_preview_enabled", "camera_store_meta_data_in_buffers",
          "camera_start_recording", "camera_stop_recording", "camera_recording_enabled",
          "camera_release_recording_frame", "camera_auto_focus", "camera_cancel_auto_focus",
          "camera_take_picture", "camera_cancel_picture", "camera_set_parameters",
          "camera_get_parameters", "camera_send_command", "camera_release", "camera_dump",
          "camera_fixup_setparams"})
        EXPECT_NE(dlsym(camera->common.dso, name), nullptr) << name;
    // Internal helpers, the vendor module record and the lock must stay local, so dlsym on the
    // module's handle finds none of them.
    for (const char *name :
         {"camera_put_parameters", "camera_fixup_getparams", "camera_open_device",
          "camera_close_device", "camera_get_number_of_cameras", "camera_get_camera_info",
          "load_vendor_module", "vendor_camera_module", "wrapper_lock", "scene_modes_by_camera"})
        EXPECT_EQ(dlsym(camera->common.dso, name), nullptr) << name;
}

// The system variant brings in the platform's libcamera_client; the vendor
// variant needs nothing of it and keeps its own copy of the class unexported.
TEST_F(Hal, LinksTheParameterClassOfItsVariant)
{
    // The fixture sets this without overwriting, so it is never null here and names the vendor
    // variant's directory only if the run chose it.
    const char *hal_dir = getenv("HAL_LIBRARY_PATH");
    ASSERT_NE(hal_dir, nullptr);
    Dl_info info{};
    // dladdr on the methods table gives the file that holds it, showing the module came from this
    // run's HAL directory.
    ASSERT_NE(dladdr(reinterpret_cast<const void *>(camera->common.methods), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname), std::string(hal_dir) + "/camera.default.so");

    const bool vendor_variant = strcmp(hal_dir, KQ_VENDOR_HAL_DIR) == 0;
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so this asks whether
    // loading the module brought in libcamera_client, without loading it now.
    void *client = dlopen("libcamera_client.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(client != nullptr, !vendor_variant) << hal_dir;
    // Drops the reference that a successful NOLOAD open adds.
    if (client != nullptr)
        dlclose(client);
    // The parameter class's set method, by its mangled name; neither variant may export it.
    EXPECT_EQ(dlsym(camera->common.dso,
                    "_ZN7android8hardware6camera6common4V1_06helper16CameraParameters3setEPKcS7_"),
              nullptr);
}

TEST_F(Hal, NumberOfCamerasAsksTheVendorEveryTime)
{
    // Changing the vendor's count between calls shows the wrapper never caches it: 3, then 1, and
    // two vendor calls.
    ctl->number_of_cameras = 3;
    EXPECT_EQ(camera->get_number_of_cameras(), 3);
    ctl->number_of_cameras = 1;
    EXPECT_EQ(camera->get_number_of_cameras(), 1);
    EXPECT_EQ(ctl->count_calls, 2);
}

TEST_F(Hal, CameraInfoIsTheVendorsUnchanged)
{
    camera_info info{};
    EXPECT_EQ(camera->get_camera_info(1, &info), 0);
    EXPECT_EQ(info.facing, CAMERA_FACING_FRONT);
    EXPECT_EQ(info.orientation, 270);
    // The vendor fills the caller's own camera_info, not a copy of it.
    EXPECT_EQ(ctl->last_info, &info);
    EXPECT_EQ(camera->get_camera_info(7, &info), -22);  // no range test of the wrapper's own
    EXPECT_EQ(ctl->last_info_id, 7);
    // A vendor failure code comes back unchanged.
    ctl->info_result = -5;
    EXPECT_EQ(camera->get_camera_info(0, &info), -5);
}

struct OpenCase {
    // The vendor's camera count for this case.
    int count;
    const char *id;
    int result;
    // The exact text expected on descriptor 2, empty when the id is accepted.
    const char *log;
};

class OpenBounds : public Hal, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenBounds, ChecksTheIdAgainstTheVendorCount)
{
    const OpenCase &c = GetParam();
    ctl->number_of_cameras = c.count;
    int rv = 1;
    FdCapture log(2);
    camera_device_t *device = open(c.id, &rv);
    EXPECT_EQ(rv, c.result);
    EXPECT_EQ(log.text(), c.log);
    if (c.result == 0) {
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(close(device), 0);
    } else {
        EXPECT_EQ(device, nullptr);
        // A refused id must never reach the vendor's open.
        EXPECT_EQ(ctl->open_calls, 0);
    }
}

// The id is checked against 0 <= id < count. With 2 cameras, "2" and "-1" are refused, and so is
// "0" with none. " 2" with 3 cameras opens, so leading spaces are accepted.
INSTANTIATE_TEST_SUITE_P(
    Ids, OpenBounds,
    ::testing::Values(
        OpenCase{2, "0", 0, ""}, OpenCase{2, "1", 0, ""},
        OpenCase{2, "2", -22,
                 "E/Quillet: camera service provided cameraid out of bounds, cameraid = 2, num "
                 "supported = 2\n"},
        OpenCase{2, "-1", -22,
                 "E/Quillet: camera service provided cameraid out of bounds, cameraid = -1, num "
                 "supported = 2\n"},
        OpenCase{0, "0", -22,
                 "E/Quillet: camera service provided cameraid out of bounds, cameraid = 0, num "
                 "supported = 0\n"},
        OpenCase{3, " 2", 0, ""}));

TEST_F(Hal, LettersOpenCameraZeroWithTheCallersString)
{
    // Not a number, yet it opens. The vendor receives the caller's very pointer, as the address
    // comparison below shows.
    const char *id = "abc";
    camera_device_t *device = open_ok(id);
    EXPECT_EQ(ctl->last_open_id, id);
    close(device);
}

TEST_F(Hal, VendorOpenFailureIsHandedBack)
{
    // The vendor's -19 becomes open's result. No device comes back, and since nothing was opened,
    // nothing is closed.
    ctl->open_result = -19;
    int rv = 0;
    FdCapture log(2);
    EXPECT_EQ(open("0", &rv), nullptr);
    EXPECT_EQ(rv, -19);
    EXPECT_EQ(log.text(), "E/Quillet: vendor camera open fail\n");
    EXPECT_EQ(ctl->close_calls, 0);
}

TEST_F(Hal, VendorOpenWithoutADeviceIsAFailedOpen)
{
    // A vendor open that reports success without a device is still answered with -19.
    ctl->open_without_device = 1;
    int rv = 0;
    FdCapture log(2);
    EXPECT_EQ(open("0", &rv), nullptr);
    EXPECT_EQ(rv, -19);
    EXPECT_EQ(log.text(), "E/Quillet: vendor camera open fail\n");
}

TEST_F(Hal, VendorDeviceWithoutACloseEntryIsNotClosed)
{
    camera_device_t *device = open_ok("0");
    // Kept from a normal device so the test can release the vendor device itself at the end.
    int (*vendor_close)(hw_device_t *) = ctl->last_opened->common.close;
    close(device);
    // From here the vendor hands out devices without a close entry. The wrapper's close still
    // returns 0 and logs instead.
    ctl->no_close_entry = 1;
    device = open_ok("0");
    camera_device_t *vendor_device = ctl->last_opened;
    FdCapture log(2);
    EXPECT_EQ(close(device), 0);
    EXPECT_EQ(log.text(), "E/Quillet: vendor camera device has no close operation\n");
    // Still 1, from the first close only.
    EXPECT_EQ(ctl->close_calls, 1);
    vendor_close(&vendor_device->common);  // what the vendor would have done
}

TEST_F(Hal, ModuleEntriesDoNotWaitForAnOpenInProgress)
{
    // The later sum relies on this count of 2.
    ASSERT_EQ(camera->get_number_of_cameras(), 2);  // the vendor module is loaded
    // Asked from another thread while the open holds the wrapper's lock. The
    // answer outlives the open, so that an entry that waits for the lock
    // fails this test instead of hanging it.
    static std::future<int> asked;
    // Static, so that the hook lambda can reach them without captures.
    static std::atomic<bool> answered_during_open;
    answered_during_open = false;
    ctl->open_hook = [] {
        asked = std::async(std::launch::async, [] {
            camera_info description{};
            return camera->get_camera_info(0, &description) + camera->get_number_of_cameras();
        });
        // Waits up to 20 seconds inside the vendor open; ready means both module entries ran while
        // the lock was held.
        answered_during_open = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    camera_device_t *device = open_ok("0");
    EXPECT_TRUE(answered_during_open);
    // get_camera_info gives 0 and the count is 2, so the sum is 2.
    EXPECT_EQ(asked.get(), 2);
    close(device);
}

using HalDeathTest = Hal;

// A vendor open that calls back into the camera service, which asks for the
// camera count on the same thread. Run in a child that an alarm ends, should
// it deadlock.
TEST_F(HalDeathTest, VendorOpenThatAsksForTheCameraCountDoesNotDeadlock)
{
    ASSERT_EQ(camera->get_number_of_cameras(), 2);
    static int count_seen_in_open;
    count_seen_in_open = -1;
    // Asks for the count from inside the vendor open, on the same thread; the child requires it to
    // be 2.
    ctl->open_hook = [] { count_seen_in_open = camera->get_number_of_cameras(); };
    // The child exits 0 only if the open succeeded and the hook saw the count; after 20 seconds
    // the alarm ends it instead.
    EXPECT_EXIT(
        {
            alarm(20);
            hw_device_t *device = nullptr;
            int rv = camera->common.methods->open(&camera->common, "0", &device);
            _exit(rv == 0 && device != nullptr && count_seen_in_open == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A vendor open that opens or closes a camera through this module on the
// same thread would wait on the lock its own open holds: it is refused at
// once instead. Run in a child that an alarm ends, should it hang.
TEST_F(HalDeathTest, OpenOrCloseEnteredAgainOnTheSameThreadIsRefused)
{
    static camera_device_t *outer_device;
    // Opened before the child starts, so the child's hook has a device to close.
    outer_device = open_ok("1");
    ASSERT_NE(outer_device, nullptr);
    static int nested_open, nested_close;
    ctl->open_hook = [] {
        hw_device_t *device = nullptr;
        nested_open = camera->common.methods->open(&camera->common, "1", &device);
        nested_close = outer_device->common.close(&outer_device->common);
    };
    // The child prints its results to standard error, which is matched along with the two lock
    // messages: the outer open gives 0, and each nested call gives -35.
    EXPECT_EXIT(
        {
            alarm(20);
            hw_device_t *device = nullptr;
            int rv = camera->common.methods->open(&camera->common, "0", &device);
            fprintf(stderr, "open %d nested %d %d\n", rv, nested_open, nested_close);
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "E/Quillet: wrapper lock unavailable: Resource deadlock avoided\n"
        "E/Quillet: wrapper lock unavailable: Resource deadlock avoided\n"
        "open 0 nested -35 -35\n");
    // Clears the hook before this process closes its own device.
    ctl->open_hook = nullptr;
    close(outer_device);
}

// Opens from other threads still wait for the open in progress.
TEST_F(Hal, AnOpenFromAnotherThreadWaitsForTheOpenInProgress)
{
    static std::future<int> other;
    static std::atomic<bool> other_done_during_open;
    static hw_device_t *other_device;
    ctl->open_hook = [] {
        // The hook clears itself first, so the other thread's open does not start yet another one.
        ctl->open_hook = nullptr;
        other = std::async(std::launch::async, [] {
            return camera->common.methods->open(&camera->common, "1", &other_device);
        });
        // Waits only 200 ms. The other open should still be blocked on the lock, so it must not be
        // ready yet.
        other_done_during_open =
            other.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    };
    camera_device_t *device = open_ok("0");
    EXPECT_FALSE(other_done_during_open);
    // Once the outer open returns and frees the lock, the other open succeeds.
    EXPECT_EQ(other.get(), 0);
    ASSERT_NE(other_device, nullptr);
    close(reinterpret_cast<camera_device_t *>(other_device));
    close(device);
}

TEST_F(Hal, NullIdOpensNothing)
{
    // The sentinel shows that open leaves the output untouched for a null id. The zero counts show
    // the id is refused before the vendor is asked anything.
    hw_device_t *sentinel = reinterpret_cast<hw_device_t *>(0x1234);
    hw_device_t *device = sentinel;
    EXPECT_EQ(camera->common.methods->open(&camera->common, nullptr, &device), -22);
    EXPECT_EQ(device, sentinel);
    EXPECT_EQ(ctl->count_calls, 0);
    EXPECT_EQ(ctl->open_calls, 0);
}

TEST_F(Hal, DeviceRecordHeadAndTable)
{
    camera_device_t *device = open_ok("1");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->common.tag, 0x48574454u);
    EXPECT_EQ(device->common.version, 0u);
    EXPECT_EQ(device->common.module, &camera->common);
    for (auto word : device->common.reserved)
        EXPECT_EQ(word, 0u);
    EXPECT_NE(device->common.close, nullptr);
    EXPECT_EQ(device->priv, nullptr);
    ASSERT_NE(device->ops, nullptr);
    // Treats the operations table as an array of pointers, so every one of its VENDOR_SLOT_COUNT
    // entries must be filled.
    void *const *slots = reinterpret_cast<void *const *>(device->ops);
    for (int slot = 0; slot < VENDOR_SLOT_COUNT; ++slot)
        EXPECT_NE(slots[slot], nullptr) << "slot " << slot;
    // Each table entry is the exported function itself.
    EXPECT_EQ(reinterpret_cast<void *>(device->ops->start_preview),
              dlsym(camera->common.dso, "camera_start_preview"));
    EXPECT_EQ(close(device), 0);
    EXPECT_EQ(ctl->close_calls, 1);
}

TEST_F(Hal, CloseIgnoresTheVendorsResultAndRefusesNull)
{
    camera_device_t *device = open_ok("0");
    // Kept so that close can be called with a null device after this one is gone.
    int (*close_entry)(hw_device_t *) = device->common.close;
    ctl->close_result = -5;
    EXPECT_EQ(close(device), 0);
    EXPECT_EQ(ctl->close_calls, 1);
    // Null is refused with -22 before reaching the vendor, so the close count stays 1.
    EXPECT_EQ(close_entry(nullptr), -22);
    EXPECT_EQ(ctl->close_calls, 1);
}

TEST_F(Hal, TwoDevicesHaveTablesOfTheirOwn)
{
    camera_device_t *first = open_ok("0");
    camera_device_t *second = open_ok("1");
    camera_device_t *second_vendor = ctl->last_opened;
    // Each device has its own table. Once the first is closed, the second still forwards to its
    // own vendor device.
    EXPECT_NE(first->ops, second->ops);
    close(first);
    EXPECT_EQ(second->ops->start_preview(second), 0);
    EXPECT_EQ(ctl->last_device, second_vendor);
    close(second);
}

TEST_F(Hal, ConcurrentOpensClosesAndModuleEntries)
{
    // 8 threads of 200 rounds give 1600 opens, closes and start_preview calls expected at the
    // vendor.
    const int threads = 8, rounds = 200;
    std::atomic<int> failures{0}, waiting{threads};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // all threads start together, so that their calls overlap
            --waiting;
            // A spin barrier: no thread starts its rounds until every thread has decremented
            // waiting.
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int i = 0; i < rounds; ++i) {
                camera_info info{};
                if (camera->get_number_of_cameras() != 2 || camera->get_camera_info(t % 2, &info) != 0)
                    ++failures;
                hw_device_t *device = nullptr;
                // Alternates ids by thread and round, so devices for both cameras are open at once
                // across threads.
                const char *id = (t + i) % 2 ? "1" : "0";
                if (camera->common.methods->open(&camera->common, id, &device) != 0) {
                    ++failures;
                    // A failed open leaves nothing to close, so the round is skipped, and the
                    // final vendor counts then fall short as well.
                    continue;
                }
                auto *camera_device = reinterpret_cast<camera_device_t *>(device);
                if (camera_device->ops->start_preview(camera_device) != 0)
                    ++failures;
                if (device->close(device) != 0)
                    ++failures;
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ctl->open_calls, threads * rounds);
    EXPECT_EQ(ctl->close_calls, threads * rounds);
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_START_PREVIEW], threads * rounds);
}

}  // namespace
