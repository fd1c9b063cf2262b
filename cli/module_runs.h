// Several modules programmed at once: a thread and a programmer of its own for each,
// the same steps, checks and messages as a single run, each line told apart by the
// module's serial, and a summary table at the end.
#pragma once

#include <string>
#include <vector>

#include "cli/terminal_programmer.h"

// The modules a program command names: every listed one, or positions, or serials.
struct ModuleList {
    bool all = false;
    std::vector<int> positions;
    std::vector<std::string> serials;
    // Whether the command names more than one module, or all of them.
    bool several() const { return all || positions.size() > 1 || serials.size() > 1; }
};

// Programs every module of the list at once; the exit status is 0 only when every one
// verified, else the worst of their single-run statuses.
int programModules(const Target& target, const ModuleList& modules, const std::string& library);
