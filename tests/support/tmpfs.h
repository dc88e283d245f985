// A size-limited tmpfs mounted on a fresh temporary directory (root only),
// for real full file systems. Unmounted (lazily, so a loop device still
// holding a file on it does not keep it busy) and removed on destruction.
#pragma once

#include <stddef.h>

#include <string>

// Mounts source, a file system of type, on a fresh temporary directory
// under /tmp and gives its path; throws with the reason when it cannot.
std::string mount_on_fresh_folder(const char *source, const char *type, const char *options);
// Unmounts such a folder (lazily) and removes it.
void unmount_fresh_folder(const std::string &path);
// Mounts such a folder again read-only, what it holds kept; throws with the
// reason when it cannot.
void remount_fresh_folder_read_only(const std::string &path, const char *type);

class TmpfsMount {
public:
    // Empty string when a tmpfs can be mounted here, else the reason.
    static std::string unavailable_reason();

    // extra_options: more mount options, such as "nr_inodes=4".
    explicit TmpfsMount(size_t size_bytes, const std::string &extra_options = "");
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

    const std::string &path() const { return path_; }
    // Mounts it again read-only, what it holds kept.
    void remount_read_only();

private:
    std::string path_;
};

#define SKIP_WITHOUT_TMPFS()                                                     \
    do {                                                                         \
        std::string reason__ = TmpfsMount::unavailable_reason();                 \
        if (!reason__.empty())                                                   \
            GTEST_SKIP() << "no tmpfs can be mounted here: " << reason__;        \
    } while (0)
