/*
 * Implements the __wrap_ functions that the linker's --wrap sends libc calls to. Each wrapper asks
 * hits() whether the armed rule matches the call, and if so fails the call with the rule's errno
 * or cuts its count. The rule and its counters are file-scope globals that fault_arm sets and
 * every wrapper reads, so one rule is active at a time. fault_clear disarms but keeps the count
 * that fault_matches reports.
 */
#include "fault.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
// Under --wrap, each __real_ name resolves to the unwrapped libc function.
ssize_t __real_read(int fd, void *buf, size_t count);
ssize_t __real_write(int fd, const void *buf, size_t count);
ssize_t __real_pread(int fd, void *buf, size_t count, long offset);  // off_t without LFS
ssize_t __real_pread64(int fd, void *buf, size_t count, off64_t offset);
off64_t __real_lseek64(int fd, off64_t offset, int whence);
int __real_fstat(int fd, struct stat *st);
int __real_fstat64(int fd, struct stat64 *st);
int __real_fallocate(int fd, int mode, long offset, long length);  // off_t without LFS
int __real_fallocate64(int fd, int mode, off64_t offset, off64_t length);
int __real_fsync(int fd);
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
}

namespace {

// State shared by every wrapper. matches counts the calls that passed the filters, skipped ones
// included.
bool armed = false;
FaultRule active{FaultCall::read};
int matches = 0;
// The descriptor of a transfer made short: its continuation matches a size
// rule too.
int continuing_fd = -1;

// True when this call is the one to fault.
bool hits(FaultCall call, int fd, size_t size)
{
    if (!armed || active.call != call)
        return false;
    // A rule with fd_at_least 3 passes over descriptors 0 to 2, so standard input, output and
    // error are never faulted by it.
    if ((active.fd >= 0 && active.fd != fd) || (active.fd_at_least > 0 && fd < active.fd_at_least))
        return false;
    // A size filter also matches the descriptor whose last transfer was made short, so a loop that
    // continues a cut read or write keeps being faulted.
    if (active.size != 0 && active.size != size && !(fd >= 0 && fd == continuing_fd))
        return false;
    // matches is incremented before the skip test. With skip 2, the first two matches return false
    // and the third faults with matches at 3.
    if (matches++ < active.skip)
        return false;
    if (active.at_fault) {
        // Disarmed during the callback, so the libc calls it makes pass through and are not
        // counted.
        armed = false;
        active.at_fault();
        armed = true;
    }
    return true;
}

// What the faulted call that hits() just matched does.
enum class Transfer { real, short_one, fail };

Transfer transfer_fault()
{
    // SIGKILL cannot be caught, so the real call is never made.
    if (active.kill)
        raise(SIGKILL);
    // The zero-based index of this fault among faulted calls. With skip 2, the third match gives
    // matches 3 and nth 0.
    int nth = matches - active.skip - 1;
    if (active.fail)
        return nth < active.shorts_first ? Transfer::short_one : Transfer::fail;
    // times 0 makes every match short. times 2 makes the first two short, and later matches go
    // through whole.
    return active.times == 0 || nth < active.times ? Transfer::short_one : Transfer::real;
}

}  // namespace

void fault_arm(const FaultRule &rule)
{
    active = rule;
    // Resetting here makes skip and nth count from this rule only.
    matches = 0;
    continuing_fd = -1;
    armed = true;
}

void fault_clear()
{
    armed = false;
}

int fault_matches()
{
    return matches;
}

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count)
{
    if (!hits(FaultCall::read, fd, count))
        return __real_read(fd, buf, count);
    Transfer what = transfer_fault();
    if (what == Transfer::real)
        return __real_read(fd, buf, count);
    if (what == Transfer::fail) {
        errno = active.error;
        return -1;
    }
    // Recorded so that the next call on fd matches a size rule even when its count differs.
    continuing_fd = fd;
    ssize_t got = __real_read(fd, buf, count < active.short_count ? count : active.short_count);
    // Flips the lowest bit of byte flip only when the read reached that byte. flip_rule's
    // short_count of SIZE_MAX leaves the count uncut.
    if (active.flip >= 0 && got > active.flip)
        static_cast<unsigned char *>(buf)[active.flip] ^= 0x01;
    return got;
}

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count)
{
    if (!hits(FaultCall::write, fd, count))
        return __real_write(fd, buf, count);
    Transfer what = transfer_fault();
    if (what == Transfer::real)
        return __real_write(fd, buf, count);
    if (what == Transfer::fail) {
        errno = active.error;
        return -1;
    }
    continuing_fd = fd;
    return __real_write(fd, buf, count < active.short_count ? count : active.short_count);
}

// Calls that either pass through or fail whole, with the rule's errno.
template <typename Real, typename... Args>
auto pass_or_fail(FaultCall call, Real real, int fd, Args... args) -> decltype(real(fd, args...))
{
    // These calls pass size 0, so under a size rule they match only on a continuing descriptor.
    if (!hits(call, fd, 0))
        return real(fd, args...);
    errno = active.error;
    return -1;
}

// A positioned read that fails whole, or is made short.
template <typename Real, typename Offset>
ssize_t pread_or_fault(Real real, int fd, void *buf, size_t count, Offset offset)
{
    if (!hits(FaultCall::pread, fd, count))
        return real(fd, buf, count, offset);
    // pread takes neither kill, shorts_first, times nor flip: each faulted call either fails or
    // has its count cut to short_count.
    if (active.fail) {
        errno = active.error;
        return -1;
    }
    return real(fd, buf, count < active.short_count ? count : active.short_count, offset);
}

extern "C" ssize_t __wrap_pread(int fd, void *buf, size_t count, long offset)
{
    return pread_or_fault(__real_pread, fd, buf, count, offset);
}

// glibc with 64-bit file offsets calls this one for pread.
extern "C" ssize_t __wrap_pread64(int fd, void *buf, size_t count, off64_t offset)
{
    return pread_or_fault(__real_pread64, fd, buf, count, offset);
}

extern "C" off64_t __wrap_lseek64(int fd, off64_t offset, int whence)
{
    return pass_or_fail(FaultCall::lseek64, __real_lseek64, fd, offset, whence);
}

extern "C" int __wrap_fstat(int fd, struct stat *st)
{
    return pass_or_fail(FaultCall::fstat, __real_fstat, fd, st);
}

// 32-bit glibc with 64-bit file offsets calls this one for fstat.
extern "C" int __wrap_fstat64(int fd, struct stat64 *st)
{
    return pass_or_fail(FaultCall::fstat, __real_fstat64, fd, st);
}

extern "C" int __wrap_fallocate(int fd, int mode, long offset, long length)
{
    return pass_or_fail(FaultCall::fallocate, __real_fallocate, fd, mode, offset, length);
}

// 32-bit glibc with 64-bit file offsets calls this one for fallocate.
extern "C" int __wrap_fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
    return pass_or_fail(FaultCall::fallocate, __real_fallocate64, fd, mode, offset, length);
}

extern "C" int __wrap_fsync(int fd)
{
    return pass_or_fail(FaultCall::fsync, __real_fsync, fd);
}

extern "C" void *__wrap_malloc(size_t size)
{
    // fd -1 never matches a rule that names a descriptor or sets fd_at_least, so such rules leave
    // allocations alone.
    if (!hits(FaultCall::malloc, -1, size))
        return __real_malloc(size);
    errno = ENOMEM;
    return nullptr;
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    // The size compared against the rule is count times size.
    if (!hits(FaultCall::calloc, -1, count * size))
        return __real_calloc(count, size);
    errno = ENOMEM;
    return nullptr;
}
