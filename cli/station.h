// A programming station: waits for modules, programs (fast) and verifies each one
// plugged in once, and keeps it done until it is unplugged. Ctrl-C ends it with a
// count of the modules that passed and failed.
#pragma once

#include <string>

#include "cli/terminal_programmer.h"

// The exit status: 0 when no module failed, else the worst single-run status.
int runStation(Target target, const std::string& library, const std::string& reportPath);
