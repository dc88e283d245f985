/*
 * Mounts file systems on fresh folders under /tmp and removes them again; TmpfsMount and ExtMount
 * both use these helpers. TmpfsMount mounts a tmpfs capped at a size, and unavailable_reason
 * caches the error text of a single probe mount.
 */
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

std::string mount_on_fresh_folder(const char *source, const char *type, const char *options)
{
    std::string dir = std::string("/tmp/") + type + ".XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    if (mount(source, dir.c_str(), type, 0, options) != 0) {
        int err = errno;
        // errno is saved before rmdir can change it, and the empty folder is removed so a failed
        // mount leaves nothing behind.
        rmdir(dir.c_str());
        throw std::runtime_error(std::string("mount ") + type + ": " + strerror(err));
    }
    return dir;
}

void unmount_fresh_folder(const std::string &path)
{
    // MNT_DETACH unmounts lazily, so even a mount that is still busy is detached and rmdir can
    // remove the folder.
    umount2(path.c_str(), MNT_DETACH);
    rmdir(path.c_str());
}

TmpfsMount::TmpfsMount(size_t size_bytes, const std::string &extra_options)
    : path_(mount_on_fresh_folder("tmpfs", "tmpfs",
                                  ("size=" + std::to_string(size_bytes) + ",mode=0755" +
                                   (extra_options.empty() ? "" : "," + extra_options))
                                      .c_str()))
{
}

TmpfsMount::~TmpfsMount()
{
    unmount_fresh_folder(path_);
}

void remount_fresh_folder_read_only(const std::string &path, const char *type)
{
    // MS_REMOUNT with MS_RDONLY changes the existing mount on path to read-only without unmounting
    // it, so the files stay.
    if (mount(type, path.c_str(), type, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        throw std::runtime_error(std::string("remount read-only: ") + strerror(errno));
}

void TmpfsMount::remount_read_only()
{
    remount_fresh_folder_read_only(path_, "tmpfs");
}
