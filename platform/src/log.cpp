// Kept free of the C++ runtime, so that programs using it need no libstdc++.
#include <log/log.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Letters are picked by offset from VERBOSE: WARN (5) minus VERBOSE (2) is index 3, 'W'. UNKNOWN,
// DEFAULT, SILENT and out-of-range values give '?'.
char priority_letter(int prio)
{
    static const char letters[] = "VDIWEF";
    if (prio >= ANDROID_LOG_VERBOSE && prio <= ANDROID_LOG_FATAL)
        return letters[prio - ANDROID_LOG_VERBOSE];
    return '?';
}

// write may take only part of the buffer, hence the loop; an error or a zero-byte write stops it
// quietly, leaving the record cut short.
void write_all(int fd, const char *text, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n <= 0)
            return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

// The message, formatted into a stack buffer or, when longer, a heap one.
class Message {
public:
    Message(const char *fmt, va_list ap)
    {
        va_list again;
        // vsnprintf consumes ap, so a copy is kept for a second pass into a heap buffer when the
        // stack pass reports 1024 or more bytes; if that allocation fails, the stack text cut to
        // 1023 bytes is used.
        va_copy(again, ap);
        int n = vsnprintf(mStack, sizeof(mStack), fmt, ap);
        if (n >= static_cast<int>(sizeof(mStack))) {
            mHeap = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
            if (mHeap != nullptr)
                vsnprintf(mHeap, static_cast<size_t>(n) + 1, fmt, again);
            else
                n = sizeof(mStack) - 1;
        }
        va_end(again);
        mLength = n < 0 ? 0 : static_cast<size_t>(n);
    }
    ~Message() { free(mHeap); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    const char *text() const { return mHeap ? mHeap : mStack; }
    size_t length() const { return mLength; }

private:
    char mStack[1024];
    char *mHeap = nullptr;
    size_t mLength = 0;
};

}  // namespace

extern "C" int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    Message message(fmt, ap);
    const char *text = message.text();
    size_t length = message.length();
    // A single trailing newline is dropped, so the record ends with exactly one.
    if (length > 0 && text[length - 1] == '\n')
        --length;

    char prefix[128];
    int prefix_length = snprintf(prefix, sizeof(prefix), "%c/%s: ", priority_letter(prio), tag ? tag : "");
    // On truncation snprintf returns the full length, so the length is taken from what the buffer
    // actually holds: 127 bytes at most.
    if (prefix_length < 0 || prefix_length >= static_cast<int>(sizeof(prefix)))
        prefix_length = static_cast<int>(strlen(prefix));

    size_t lines = 1;
    for (size_t i = 0; i < length; ++i)
        lines += text[i] == '\n';
    // Room for one prefix per line plus newlines: "a\nb" with a 5-byte prefix allocates 3 + 2*6 =
    // 15 bytes and writes 14.
    size_t record_size = length + lines * (static_cast<size_t>(prefix_length) + 1);
    char *record = static_cast<char *>(malloc(record_size));
    if (record == nullptr)
        return -1;
    char *out = record;
    memcpy(out, prefix, static_cast<size_t>(prefix_length));
    out += prefix_length;
    for (size_t i = 0; i < length; ++i) {
        *out++ = text[i];
        if (text[i] == '\n') {
            memcpy(out, prefix, static_cast<size_t>(prefix_length));
            out += prefix_length;
        }
    }
    *out++ = '\n';
    write_all(STDERR_FILENO, record, static_cast<size_t>(out - record));
    free(record);
    // The count excludes the prefixes and the dropped trailing newline.
    return static_cast<int>(length);
}

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return n;
}
