// A loop block device over a sparse temporary file. It is attached with
// autoclear, so the kernel detaches it once the last descriptor closes, even
// when the test process dies; the destructor detaches it at once.
// Programs under test reach it only through block nodes outside /dev, so what
// a broken one writes, renames or unlinks there lands in a test's folder.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

class LoopDevice {
public:
    // Empty string when loop devices can be attached here, else the reason.
    static std::string unavailable_reason();

    // The backing file lies in backing_dir (on a small tmpfs, writes to the
    // device really fail).
    // read_only: attached over a backing file opened for reading only, as
    // losetup -r does: the device refuses writes (EPERM).
    explicit LoopDevice(uint64_t size, const std::vector<unsigned char> &content = {},
                        const std::string &backing_dir = "/tmp", bool read_only = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    // A block node of the device in a folder of its own.
    const std::string &path() const { return path_; }
    uint64_t size() const { return size_; }
    // Another block node of this device, at path in the caller's own folder;
    // the node's path.
    std::string node_at(const std::string &path) const;
    // The device's bytes as a fresh reader sees them.
    std::vector<unsigned char> contents() const;
    void fill(const std::vector<unsigned char> &bytes, uint64_t at = 0);

private:
    void detach();
    bool make_node(const std::string &at) const;

    std::string folder_;
    std::string path_;
    uint64_t size_;
    int device_fd_ = -1;
};

#define SKIP_WITHOUT_LOOP_DEVICES()                                                  \
    do {                                                                             \
        std::string reason__ = LoopDevice::unavailable_reason();                     \
        if (!reason__.empty())                                                       \
            GTEST_SKIP() << "no loop device can be attached here: " << reason__;     \
    } while (0)
