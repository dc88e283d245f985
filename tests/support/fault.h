// Fault injection at the libc boundary. Test binaries are linked with
// -Wl,--wrap=<call> for each call below, so the product objects linked into
// them reach these wrappers, which pass straight through unless a rule is
// armed. The product sources are unchanged.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <functional>

enum class FaultCall { read, write, pread, lseek64, fstat, fallocate, fsync, malloc, calloc };

struct FaultRule {
    FaultCall call;
    int fd = -1;            // only calls on this descriptor (-1: any)
    size_t size = 0;        // only requests of this size (0: any), and the calls that
                            // continue a read or write made short on the same descriptor
    int skip = 0;           // matching calls let through before the fault
    bool fail = true;       // true: return -1 (NULL) with errno set to error
    int error = 5;          // EIO
    size_t short_count = 0; // fail == false: the real call with at most this count (read,
                            // write, pread)
    long flip = -1;         // read, fail == false: this byte of what was read is changed
    int times = 0;          // read, write, fail == false: only this many calls short (0: all)
    int shorts_first = 0;   // read, write, fail == true: this many calls short before failing
    int fd_at_least = 0;    // only calls on descriptors from this one on (3: not stdio)
    bool kill = false;      // the matching call is not made: the process dies of SIGKILL
    // Run each time the fault is made, just before, with the rule disarmed
    // meanwhile: what another process does at that moment.
    std::function<void()> at_fault = nullptr;
};

// Faults the matching call after letting skip others through: it fails, or
// with fail false it is made with at most short_count bytes.
inline FaultRule fault_rule(FaultCall call, int skip = 0, bool fail = true, size_t short_count = 0,
                            size_t size = 0)
{
    FaultRule rule{call};
    rule.skip = skip;
    rule.fail = fail;
    rule.short_count = short_count;
    rule.size = size;
    return rule;
}

// Read or write: shorts_first calls made with at most short_count bytes,
// then every matching call fails.
inline FaultRule short_then_fail_rule(FaultCall call, size_t short_count, int shorts_first = 1,
                                      int skip = 0)
{
    FaultRule rule = fault_rule(call, skip, true, short_count);
    rule.shorts_first = shorts_first;
    return rule;
}

// The process is killed at the write matching after skip others, on a
// descriptor other than standard input, output and error: a power cut at
// that write.
inline FaultRule kill_at_write(int skip)
{
    FaultRule rule = fault_rule(FaultCall::write, skip);
    rule.fd_at_least = 3;
    rule.kill = true;
    return rule;
}

// A read that returns what the device holds with one byte changed, the byte
// at index flip of the matching call's buffer.
inline FaultRule flip_rule(int skip, long flip)
{
    FaultRule rule = fault_rule(FaultCall::read, skip, false, static_cast<size_t>(-1));
    rule.flip = flip;
    return rule;
}

void fault_arm(const FaultRule &rule);
void fault_clear();
// Matching calls seen since the rule was armed.
int fault_matches();

// Disarms on destruction.
struct ScopedFault {
    explicit ScopedFault(const FaultRule &rule) { fault_arm(rule); }
    ~ScopedFault() { fault_clear(); }
};
