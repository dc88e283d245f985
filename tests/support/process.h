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

// run_process with standard output a pipe whose reader has gone (its read
// end closed), and SIGPIPE as a new process has it by default, whatever the
// test runner's is.
ProcessResult run_process_into_closed_pipe(const std::vector<std::string> &argv);

// Runs body in a forked child; its result is the child's exit status.
ProcessResult run_forked(const std::function<int()> &body);
