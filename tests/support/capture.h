// Redirects a file descriptor (standard error, where the host log writes, or
// standard output) into a temporary file for the lifetime of the object.
#pragma once

#include <string>

class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;

    // Everything written to the descriptor so far.
    std::string text() const;

private:
    int fd_;
    int saved_;
    int file_;
};

// The log lines of one priority letter and tag, each without the prefix.
std::string log_lines(const std::string &captured, const std::string &prefix = "E/kiptor: ");
