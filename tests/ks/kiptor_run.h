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

// Runs a program's entry point in-process, in a forked child with one libc
// fault armed; args[0] is the program name.
inline ProcessResult run_main_with_fault(int (*entry)(int, char **), std::vector<std::string> args,
                                         const FaultRule &rule)
{
    return run_forked([&] {
        fault_arm(rule);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        return entry(static_cast<int>(args.size()), argv.data());
    });
}

// Runs kiptor's main in a forked child with one libc fault armed.
inline ProcessResult run_kiptor_with_fault(std::vector<std::string> args, const FaultRule &rule)
{
    args.insert(args.begin(), "kiptor");
    return run_main_with_fault(kiptor_main, args, rule);
}
