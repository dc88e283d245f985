/*
 * Checks that each operation in the device table of a camera opened through the wrapper forwards
 * to the matching slot of the vendor's device. The kSlots table pairs each slot with a lambda that
 * calls the operation with fixed arguments. The parameterized Forwarding suite runs every row in
 * three situations: a null device, an open device, and a device whose vendor table lacks that one
 * slot. The vendor control block ctl is reset before each test by the fixture. It counts calls per
 * slot and records the last device and arguments, and the tests read these back after each call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "capture.h"
#include "hal_fixture.h"

namespace {

// Callbacks that do nothing; only their addresses matter, since set_callbacks must hand them to
// the vendor unchanged.
void notify(int32_t, int32_t, int32_t, void *) {}
void data(int32_t, const camera_memory_t *, unsigned int, camera_frame_metadata_t *, void *) {}
void data_timestamp(int64_t, int32_t, const camera_memory_t *, unsigned int, void *) {}
camera_memory_t *get_memory(int, size_t, unsigned int, void *) { return nullptr; }

// One row per slot: the call through a device's table, and the result the
// wrapper gives for a null device (for operations with a result).
struct SlotCall {
    const char *name;
    // Indexes ctl->calls and picks the bit set in ctl->empty_slots for this operation.
    vendor_camera_slot slot;
    // False for void operations, whose lambdas use the comma operator to return a 0 that the tests
    // ignore.
    bool has_result;
    // Compared only when has_result is set.
    int null_result;
    std::function<int(const camera_device_ops_t *, camera_device_t *)> call;
};

// Objects whose addresses serve as distinct pointer arguments, so a test can check that exactly
// these addresses reach the vendor.
preview_stream_ops window_ops;
int frame_handle;

// msg_type_enabled is the one operation with a result whose null-device answer is 0 rather than
// -22. send_command passes -1 and the lowest int, so a sign or width change on the way would show.
const SlotCall kSlots[] = {
    {"set_preview_window", VENDOR_SLOT_SET_PREVIEW_WINDOW, true, -22,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->set_preview_window(d, &window_ops); }},
    {"set_callbacks", VENDOR_SLOT_SET_CALLBACKS, false, 0,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->set_callbacks(d, notify, data, data_timestamp, get_memory, &frame_handle), 0; }},
    {"enable_msg_type", VENDOR_SLOT_ENABLE_MSG_TYPE, false, 0,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->enable_msg_type(d, 0x0C), 0; }},
    {"disable_msg_type", VENDOR_SLOT_DISABLE_MSG_TYPE, false, 0,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->disable_msg_type(d, 0x30), 0; }},
    {"msg_type_enabled", VENDOR_SLOT_MSG_TYPE_ENABLED, true, 0,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->msg_type_enabled(d, 0x40); }},
    {"start_preview", VENDOR_SLOT_START_PREVIEW, true, -22,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->start_preview(d); }},
    {"stop_preview", VENDOR_SLOT_STOP_PREVIEW, false, 0,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->stop_preview(d), 0; }},
    {"preview_enabled", VENDOR_SLOT_PREVIEW_ENABLED, true, -22,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->preview_enabled(d); }},
    {"store_meta_data_in_buffers", VENDOR_SLOT_STORE_META_DATA_IN_BUFFERS, true, -22,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->store_meta_data_in_buffers(d, 1); }},
    {"start_recording", VENDOR_SLOT_START_RECORDING, true, -22,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->start_recording(d); }},
    {"stop_recording", VENDOR_SLOT_STOP_RECORDING, false, 0,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->stop_recording(d), 0; }},
    {"recording_enabled", VENDOR_SLOT_RECORDING_ENABLED, true, -22,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->recording_enabled(d); }},
    {"release_recording_frame", VENDOR_SLOT_RELEASE_RECORDING_FRAME, false, 0,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->release_recording_frame(d, &frame_handle), 0; }},
    {"auto_focus", VENDOR_SLOT_AUTO_FOCUS, true, -22,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->auto_focus(d); }},
    {"cancel_auto_focus", VENDOR_SLOT_CANCEL_AUTO_FOCUS, true, -22,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->cancel_auto_focus(d); }},
    {"take_picture", VENDOR_SLOT_TAKE_PICTURE, true, -22,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->take_picture(d); }},
    {"cancel_picture", VENDOR_SLOT_CANCEL_PICTURE, true, -22,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->cancel_picture(d); }},
    {"send_command", VENDOR_SLOT_SEND_COMMAND, true, -22,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->send_command(d, -1, -2147483647 - 1, 7); }},
    {"release", VENDOR_SLOT_RELEASE, false, 0,
     [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->release(d), 0; }},
    {"dump", VENDOR_SLOT_DUMP, true, -22, [](const camera_device_ops_t *ops, camera_device_t *d) { return ops->dump(d, 9); }},
};

// Names each instance after its operation, as in
// Slots/Forwarding.NullDeviceTouchesNothing/start_preview, so a failure names the slot.
std::string slot_name(const ::testing::TestParamInfo<SlotCall> &info)
{
    return info.param.name;
}

// OpenCamera has opened camera "0" and reset ctl before each test, so device and vendor_device are
// ready.
class Forwarding : public OpenCamera, public ::testing::WithParamInterface<SlotCall> {};

TEST_P(Forwarding, NullDeviceTouchesNothing)
{
    const SlotCall &c = GetParam();
    // Captures what is written to descriptor 2, so the wrapper must log nothing for a null device.
    FdCapture log(2);
    // The operation comes from a real device's table but gets a null device, and must return
    // without reaching the vendor.
    int result = c.call(device->ops, nullptr);
    if (c.has_result) {
        EXPECT_EQ(result, c.null_result);
    }
    // Sums the counts of every slot, so a call reaching any slot, not only this one, fails the
    // test.
    int total = 0;
    for (int n : ctl->calls)
        total += n;
    EXPECT_EQ(total, 0);
    EXPECT_EQ(log.text(), "");
}

TEST_P(Forwarding, ReachesTheVendorDeviceWithTheResultUnchanged)
{
    const SlotCall &c = GetParam();
    // A distinctive value that shows the vendor's result passes through. take_picture is the
    // exception and returns 0 whatever the vendor says.
    ctl->slot_result = 17;
    int result = c.call(device->ops, device);
    EXPECT_EQ(ctl->calls[c.slot], 1);
    // vendor_device is the device the vendor's open produced, recorded in SetUp. The wrapper must
    // pass that one on, not its own record.
    EXPECT_EQ(ctl->last_device, vendor_device);
    if (c.has_result) {
        EXPECT_EQ(result, c.slot == VENDOR_SLOT_TAKE_PICTURE ? 0 : 17);
    }
}

TEST_P(Forwarding, EmptyVendorSlotIsNotCalled)
{
    const SlotCall &c = GetParam();
    // Empties only this operation's slot; a slot numbered 5, for example, gives the mask 0x20.
    ctl->empty_slots = 1u << c.slot;
    // A device opened after the mask is set, so its vendor table lacks the slot, while the
    // fixture's device keeps a full one.
    camera_device_t *sparse = open_ok("1");
    FdCapture log(2);
    int result = c.call(sparse->ops, sparse);
    EXPECT_EQ(ctl->calls[c.slot], 0);
    if (c.has_result) {
        // A missing slot yields -38, except for msg_type_enabled, which reports 0 as it does for a
        // null device.
        EXPECT_EQ(result, c.slot == VENDOR_SLOT_MSG_TYPE_ENABLED ? 0 : -38);
    }
    // The log message is built from the row's name, so each name must match the one the wrapper
    // prints.
    EXPECT_EQ(log.text(), std::string("E/Quillet: vendor camera device has no ") + c.name +
                              " operation\n");
    close(sparse);
}

// Runs each of the three Forwarding tests once for every row of kSlots.
INSTANTIATE_TEST_SUITE_P(Slots, Forwarding, ::testing::ValuesIn(kSlots), slot_name);

TEST_F(OpenCamera, ArgumentsArriveBitForBit)
{
    // Each call checks that its arguments reach the vendor unaltered: pointers by address, and
    // integers at their extremes.
    device->ops->set_preview_window(device, &window_ops);
    EXPECT_EQ(ctl->last_window, &window_ops);

    int cookie = 0;
    device->ops->set_callbacks(device, notify, data, data_timestamp, get_memory, &cookie);
    EXPECT_EQ(ctl->last_notify, &notify);
    EXPECT_EQ(ctl->last_data, &data);
    EXPECT_EQ(ctl->last_data_timestamp, &data_timestamp);
    EXPECT_EQ(ctl->last_get_memory, &get_memory);
    EXPECT_EQ(ctl->last_user, &cookie);  // the caller's cookie, not the wrapper's record

    // Converted from an unsigned value so that the sign bit is set; a wrapper that masked or
    // widened the value would change it.
    device->ops->enable_msg_type(device, static_cast<int32_t>(0x80000001u));
    EXPECT_EQ(ctl->last_msg_type, static_cast<int32_t>(0x80000001u));
    device->ops->store_meta_data_in_buffers(device, -3);
    EXPECT_EQ(ctl->last_enable, -3);
    device->ops->release_recording_frame(device, &frame_handle);
    EXPECT_EQ(ctl->last_frame, &frame_handle);
    // The lowest and highest int, so any narrowing or sign change would be seen.
    device->ops->send_command(device, -1, -2147483647 - 1, 2147483647);
    EXPECT_EQ(ctl->last_cmd, -1);
    EXPECT_EQ(ctl->last_arg1, -2147483647 - 1);
    EXPECT_EQ(ctl->last_arg2, 2147483647);
    device->ops->dump(device, 42);
    EXPECT_EQ(ctl->last_fd, 42);
}

TEST_F(OpenCamera, TakePictureReportsSuccessWhateverTheVendorSays)
{
    // With the vendor failing, take_picture still returns 0 while cancel_picture passes -5
    // through. The count shows the vendor was still asked once.
    ctl->slot_result = -5;
    EXPECT_EQ(device->ops->take_picture(device), 0);
    EXPECT_EQ(device->ops->cancel_picture(device), -5);
    EXPECT_EQ(ctl->calls[VENDOR_SLOT_TAKE_PICTURE], 1);
}

}  // namespace
