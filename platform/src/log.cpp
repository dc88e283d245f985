#include <log/log.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

char priority_letter(int prio)
{
    static const char letters[] = "VDIWEF";
    if (prio >= ANDROID_LOG_VERBOSE && prio <= ANDROID_LOG_FATAL)
        return letters[prio - ANDROID_LOG_VERBOSE];
    return '?';
}

std::string format_message(const char *fmt, va_list ap)
{
    va_list probe;
    va_copy(probe, ap);
    int len = vsnprintf(nullptr, 0, fmt, probe);
    va_end(probe);
    if (len < 0)
        return std::string();
    std::string text(static_cast<size_t>(len) + 1, '\0');
    vsnprintf(&text[0], text.size(), fmt, ap);
    text.resize(static_cast<size_t>(len));
    return text;
}

void write_all(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    std::string message = format_message(fmt, ap);
    if (!message.empty() && message.back() == '\n')
        message.pop_back();

    std::string prefix;
    prefix += priority_letter(prio);
    prefix += '/';
    prefix += tag ? tag : "";
    prefix += ": ";

    std::string record = prefix;
    for (char c : message) {
        record += c;
        if (c == '\n')
            record += prefix;
    }
    record += '\n';
    write_all(STDERR_FILENO, record);
    return static_cast<int>(message.size());
}

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return n;
}
