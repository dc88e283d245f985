// An ext4 file system made on a loop device of its own and mounted on a
// fresh temporary directory (root only), for what tmpfs lacks: file flags
// (immutable, append-only) and files without extents, for which the file
// system cannot reserve space. Unmounted (lazily) and removed on
// destruction; the loop device goes with its last user.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

class LoopDevice;

class ExtMount {
public:
    // Empty string when such a file system can be made and mounted here,
    // else the reason.
    static std::string unavailable_reason();

    // mkfs_options go to mkfs.ext4 (e.g. {"-O", "^extents,^64bit"}, {"-b", "1024"}).
    ExtMount(uint64_t size, const std::vector<std::string> &mkfs_options = {});
    ~ExtMount();
    ExtMount(const ExtMount &) = delete;
    ExtMount &operator=(const ExtMount &) = delete;

    const std::string &path() const { return path_; }
    // Mounts it again read-only, what it holds kept.
    void remount_read_only();

private:
    std::unique_ptr<LoopDevice> device_;
    std::string path_;
};

#define SKIP_WITHOUT_EXT4()                                                           \
    do {                                                                              \
        std::string reason__ = ExtMount::unavailable_reason();                        \
        if (!reason__.empty())                                                        \
            GTEST_SKIP() << "no ext4 file system can be made and mounted here: " << reason__; \
    } while (0)
