#include "tmpfs.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <stdexcept>

std::string TmpfsMount::unavailable_reason()
{
    static const std::string reason = [] {
        try {
            TmpfsMount probe(4096);
            return std::string();
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
    }();
    return reason;
}

TmpfsMount::TmpfsMount(size_t size_bytes)
{
    char dir[] = "/tmp/tmpfs.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
    if (mount("tmpfs", dir, "tmpfs", 0, options.c_str()) != 0) {
        int err = errno;
        rmdir(dir);
        throw std::runtime_error(std::string("mount tmpfs: ") + strerror(err));
    }
    path_ = dir;
}

TmpfsMount::~TmpfsMount()
{
    umount2(path_.c_str(), MNT_DETACH);
    rmdir(path_.c_str());
}

void TmpfsMount::remount_read_only()
{
    if (mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        throw std::runtime_error(std::string("remount read-only: ") + strerror(errno));
}
