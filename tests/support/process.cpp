/*
 * Forks a child whose standard output and error go into two pipes, drains both with poll until
 * each closes, then reaps the child and reports its status. run_process and its variants run execv
 * in that child, after a prepare step that can change the environment or descriptors.
 */
#include "process.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

ProcessResult run_forked(const std::function<int()> &body)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Once the write ends are duplicated onto 1 and 2, all four originals are closed, so the
        // parent sees end of file only after the child and its descendants exit.
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        int status = body();
        // _exit skips stdio flushing, hence the explicit fflush.
        fflush(nullptr);
        _exit(status);
    }
    // The parent must close its write ends, or its reads would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProcessResult result;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // Reading both pipes together keeps the child from blocking on a full pipe that is not being
    // read.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char block[4096];
            ssize_t n = read(fds[i].fd, block, sizeof(block));
            if (n > 0) {
                sinks[i]->append(block, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child killed by a signal reports 128 plus the signal's number, so SIGKILL (9) gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::vector<std::string> &extra_env)
{
    return run_process_prepared(argv, [&] {
        for (const std::string &assignment : extra_env)
            putenv(const_cast<char *>(assignment.c_str()));
        return true;
    });
}

ProcessResult run_process_prepared(const std::vector<std::string> &argv,
                                   const std::function<bool()> &prepare)
{
    return run_forked([&]() {
        if (!prepare())
            return 126;
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv returns only when it fails, and the child then exits with 127.
        execv(args[0], args.data());
        return 127;
    });
}

ProcessResult run_process_into_closed_pipe(const std::vector<std::string> &argv)
{
    return run_process_prepared(argv, [] {
        int gone[2];
        // Standard output becomes the write end of a pipe whose ends are both closed afterwards,
        // so no reader is left. The child's writes then raise SIGPIPE, reset to its default
        // action.
        if (pipe(gone) != 0 || dup2(gone[1], STDOUT_FILENO) != STDOUT_FILENO)
            return false;
        close(gone[0]);
        close(gone[1]);
        return signal(SIGPIPE, SIG_DFL) != SIG_ERR;
    });
}
