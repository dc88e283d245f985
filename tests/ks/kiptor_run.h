// Runs the kiptor binary as the user would, output read through pipes.
#pragma once

#include <string>
#include <vector>

#include "process.h"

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
