/*
 * Points a descriptor at an unlinked temporary file until destruction, reads the file back with
 * text(), and log_lines keeps the lines that start with a prefix.
 */
#include "capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

FdCapture::FdCapture(int fd) : fd_(fd)
{
    // Flushes stdio first, so text buffered before the redirect does not end up in the file.
    fflush(nullptr);
    char path[] = "/tmp/capture.XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0)
        throw std::runtime_error("mkstemp failed");
    unlink(path);
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

FdCapture::~FdCapture()
{
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
}

std::string FdCapture::text() const
{
    fflush(nullptr);
    std::string out;
    char block[4096];
    off_t at = 0;
    ssize_t n;
    // pread leaves the file offset shared with fd_ alone, so later writes keep appending.
    while ((n = pread(file_, block, sizeof(block), at)) > 0) {
        out.append(block, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

std::string log_lines(const std::string &captured, const std::string &prefix)
{
    std::istringstream in(captured);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            out += line.substr(prefix.size()) + "\n";
    }
    return out;
}
