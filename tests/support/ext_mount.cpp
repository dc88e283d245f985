/*
 * Makes an ext4 file system with mkfs.ext4 on a fresh loop device and mounts it with the tmpfs
 * helpers, unmounting it on destruction. unavailable_reason probes once by building a small one.
 */
#include "ext_mount.h"

#include <unistd.h>

#include <stdexcept>

#include "loop_device.h"
#include "process.h"
#include "tmpfs.h"

namespace {

const char *const kMkfsCandidates[] = {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"};

std::string mkfs_binary()
{
    for (const char *candidate : kMkfsCandidates)
        if (access(candidate, X_OK) == 0)
            return candidate;
    return "";
}

}  // namespace

std::string ExtMount::unavailable_reason()
{
    // The static's initializer runs only on the first call, so the probe runs once per process.
    static const std::string reason = [] {
        if (mkfs_binary().empty())
            return std::string("mkfs.ext4 is not installed (e2fsprogs)");
        try {
            // A 4 MiB file system (4 << 20 = 4194304 bytes). Any throw from the loop device, mkfs
            // or mount becomes the reason.
            ExtMount probe(4 << 20);
            return std::string();
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
    }();
    return reason;
}

ExtMount::ExtMount(uint64_t size, const std::vector<std::string> &mkfs_options)
{
    device_ = std::make_unique<LoopDevice>(size);
    // no blocks kept for root: the free room is what statvfs calls free
    std::vector<std::string> mkfs = {mkfs_binary(), "-q", "-F", "-m", "0"};
    mkfs.insert(mkfs.end(), mkfs_options.begin(), mkfs_options.end());
    mkfs.push_back(device_->path());
    ProcessResult made = run_process(mkfs);
    // When this throws, device_ is still destroyed by its unique_ptr, because the constructor
    // unwinds the members it has already built.
    if (made.status != 0)
        throw std::runtime_error("mkfs.ext4: " + made.out + made.err);
    path_ = mount_on_fresh_folder(device_->path().c_str(), "ext4", nullptr);
}

ExtMount::~ExtMount()
{
    unmount_fresh_folder(path_);
}

void ExtMount::remount_read_only()
{
    remount_fresh_folder_read_only(path_, "ext4");
}
