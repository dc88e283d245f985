// Runs the kiptor binary as the user would, output read through pipes.
#pragma once

#include <string>
#include <vector>

#include "fault.h"
#include "process.h"

int kiptor_main(int argc, char **argv);

inline ProcessResult run_kiptor(std::vector<std::string> args)
{
    args.insert(args.begin(), KIPTOR_BINARY);
    return run_process(args);
}

inline const char *kiptor_usage_tail()
{
    return "\n\nExample usage:\n\tsudo kiptor -d a2m -b "
           "1:/dev/block/platform/zir_sdcc.1/by-name/veskstanvbk -b "
           "2:/dev/block/platform/zir_sdcc.1/by-name/veskdycnvbk -o /data/oemdata.mbn\n";
}

// Calls a program's entry point with args as its argv (args[0] the name).
inline int call_main(int (*entry)(int, char **), std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return entry(static_cast<int>(args.size()), argv.data());
}

// Runs a program's entry point in-process, in a forked child with one libc
// fault armed; args[0] is the program name.
inline ProcessResult run_main_with_fault(int (*entry)(int, char **), std::vector<std::string> args,
                                         const FaultRule &rule)
{
    return run_forked([&] {
        fault_arm(rule);
        return call_main(entry, args);
    });
}

// Runs kiptor's main in a forked child once prepare(), run there first, has
// returned 0; otherwise the child ends with what prepare returned.
template <typename Prepare>
inline ProcessResult run_kiptor_prepared(std::vector<std::string> args, Prepare prepare)
{
    args.insert(args.begin(), "kiptor");
    return run_forked([&] {
        int status = prepare();
        return status != 0 ? status : call_main(kiptor_main, args);
    });
}

// Runs kiptor's main in a forked child with one libc fault armed.
inline ProcessResult run_kiptor_with_fault(std::vector<std::string> args, const FaultRule &rule)
{
    args.insert(args.begin(), "kiptor");
    return run_main_with_fault(kiptor_main, args, rule);
}
