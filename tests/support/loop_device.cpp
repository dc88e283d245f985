/*
 * Attaches a sparse temporary file as a loop block device, gives tests a block node for it in a
 * private folder under /tmp, and reads and writes the device through fresh descriptors. The
 * constructor makes the backing file, takes a free loop number from /dev/loop-control and attaches
 * it with autoclear. It then closes and unlinks the file, so only the device holds it. device_fd_
 * keeps the device attached until detach(). unavailable_reason builds one 4096-byte device once
 * per process and keeps the exception text.
 */
#include "loop_device.h"

#include <linux/fs.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace {

std::runtime_error failure(const std::string &what)
{
    // Must run while errno still holds the failed call's code. Callers that make other calls first
    // save errno and restore it.
    return std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

std::string LoopDevice::unavailable_reason()
{
    static const std::string reason = [] {
        try {
            LoopDevice probe(4096);
            return std::string();
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
    }();
    return reason;
}

LoopDevice::LoopDevice(uint64_t size, const std::vector<unsigned char> &content,
                       const std::string &backing_dir, bool read_only)
    : size_(size)
{
    std::string backing_name = backing_dir + "/loopback.XXXXXX";
    char *name = &backing_name[0];
    // mkstemp rewrites the XXXXXX inside backing_name through name, so later open and unlink calls
    // use the real name.
    int backing = mkstemp(name);
    if (backing < 0)
        throw failure("mkstemp");
    // ftruncate makes the file size bytes long without allocating blocks, and content then
    // overwrites its start.
    if (ftruncate(backing, static_cast<off_t>(size)) != 0 ||
        (!content.empty() &&
         pwrite(backing, content.data(), content.size(), 0) != (ssize_t)content.size())) {
        close(backing);
        unlink(name);
        throw failure("backing file");
    }
    if (read_only) {
        // Reopened for reading only, so LOOP_SET_FD attaches over a reader and the device refuses
        // writes.
        int reader = open(name, O_RDONLY | O_CLOEXEC);
        if (reader < 0) {
            close(backing);
            unlink(name);
            throw failure("backing file");
        }
        close(backing);
        backing = reader;
    }
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        close(backing);
        unlink(name);
        throw failure("/dev/loop-control");
    }
    // Another process may take the free device first: retry with a new one.
    for (int attempt = 0; attempt < 50 && device_fd_ < 0; ++attempt) {
        int index = ioctl(control, LOOP_CTL_GET_FREE);
        if (index < 0)
            break;
        std::string path = "/dev/loop" + std::to_string(index);
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (ioctl(fd, LOOP_SET_FD, backing) != 0) {
            close(fd);
            continue;
        }
        struct loop_info64 info;
        memset(&info, 0, sizeof(info));
        // Autoclear lets the kernel detach the device once its last descriptor closes, even when
        // the test process dies.
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        ioctl(fd, LOOP_SET_STATUS64, &info);
        device_fd_ = fd;
    }
    // Saved before close and unlink can overwrite it, for the attach failure message.
    int err = errno;
    close(control);
    // Once attached, the device holds the backing file, so this descriptor and the file's name can
    // go.
    close(backing);
    unlink(name);
    if (device_fd_ < 0) {
        errno = err;
        throw failure("attach loop device");
    }
    char folder[] = "/tmp/loop-node.XXXXXX";
    bool folder_made = mkdtemp(folder) != nullptr;
    folder_ = folder;
    path_ = folder_ + "/device";
    if (!folder_made || !make_node(path_)) {
        int node_err = errno;
        if (folder_made)
            rmdir(folder);
        // Called here because the destructor does not run for an object whose constructor throws.
        detach();
        errno = node_err;
        throw failure("block node " + path_);
    }
}

LoopDevice::~LoopDevice()
{
    unlink(path_.c_str());
    rmdir(folder_.c_str());
    detach();
}

void LoopDevice::detach()
{
    // LOOP_CLR_FD detaches at once instead of waiting for autoclear.
    ioctl(device_fd_, LOOP_CLR_FD, 0);
    close(device_fd_);
}

bool LoopDevice::make_node(const std::string &at) const
{
    struct stat st;
    // The node gets the device's major and minor numbers from st_rdev, and mode 0600 lets only its
    // owner read and write it.
    return fstat(device_fd_, &st) == 0 && mknod(at.c_str(), S_IFBLK | 0600, st.st_rdev) == 0;
}

std::string LoopDevice::node_at(const std::string &path) const
{
    if (!make_node(path))
        throw failure("block node " + path);
    return path;
}

std::vector<unsigned char> LoopDevice::contents() const
{
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw failure("open " + path_);
    std::vector<unsigned char> bytes(size_);
    // A fresh descriptor reads the whole device at once, and any short count throws.
    ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
    close(fd);
    if (n != (ssize_t)bytes.size())
        throw failure("read " + path_);
    return bytes;
}

void LoopDevice::fill(const std::vector<unsigned char> &bytes, uint64_t at)
{
    int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw failure("open " + path_);
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    // fsync flushes the device's buffered writes through to the backing file before the descriptor
    // closes.
    fsync(fd);
    close(fd);
    if (n != (ssize_t)bytes.size())
        throw failure("write " + path_);
}

