// Runs a program as a child process with its standard output and standard
// error each read through a pipe.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::vector<std::string> &extra_env = {});
// run_process with prepare run in the child first (descriptors closed,
// limits set, a new root): 126 when it returns false.
ProcessResult run_process_prepared(const std::vector<std::string> &argv,
                                   const std::function<bool()> &prepare);

// Runs body in a forked child; its result is the child's exit status.
ProcessResult run_forked(const std::function<int()> &body);
