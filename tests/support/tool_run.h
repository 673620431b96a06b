// kx2740 run in this process, its stdout and stderr caught in memory.
#pragma once

#include <string>
#include <vector>

#include "tool/tool.h"

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// run_kx2740 with `io` as given, except that an out or err left at stdout
// or stderr is a memory stream whose text comes back in ToolRun (a stream
// of the caller's own is the caller's, and its text stays empty here).
ToolRun run_kx2740_in_memory(const std::vector<std::string>& args, ToolIo io = {});
