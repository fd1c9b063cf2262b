// The engine's hooks on a terminal.
#include <unistd.h>

#include <cstdio>

#include "cli/terminal_programmer.h"

#include "cli/stop_signals.h"

namespace {

struct PhaseName {
    const char* message;
    const char* phase;
};

// The engine announces each long loop with a line; its progress follows.
const PhaseName kPhases[] = {
    {"Erasing flash sectors...", "erase"},
    {"Programming flash...", "program"},
    {"Verifying image...", "verify"},
    {"Comparing and writing flash sectors...", "write"},
};

}  // namespace

TerminalProgrammer::TerminalProgrammer() : progress(stdout, ::isatty(STDOUT_FILENO) == 1) {
    // A script wants the first failure, and a protected flash refused, not erased around.
    setRunPolicy({true, true, true});
    setDump("", false);
}

void TerminalProgrammer::logMessage(const wxString& text) {
    progress.end();
    for (const PhaseName& p : kPhases) {
        if (text == p.message) nextPhase = p.phase;
    }
    wxString line = text;
    if (verifying && text == "Programming completed...") line = "Verify completed...";
    if (verifying && text == "Programming failed...") line = "Verify failed...";
    std::printf("%s\n", line.utf8_str().data());
    std::fflush(stdout);
}

void TerminalProgrammer::setProgressRange(std::int32_t maximum) {
    if (quietProgress) return;
    erasing = nextPhase == "erase";
    progress.begin(nextPhase, maximum > 0 ? static_cast<std::uint64_t>(maximum) : 0);
}

void TerminalProgrammer::setProgress(std::int32_t value) {
    if (quietProgress) return;
    // The erase reports the start of the sector it has just erased.
    const std::uint64_t done = static_cast<std::uint64_t>(value) + (erasing ? kSectorSize : 0);
    progress.update(done);
}

void TerminalProgrammer::yieldToUi() {
    if (stopSignal() != 0) requestStop();
}

void TerminalProgrammer::failure(const std::string& text) {
    progress.end();
    std::fprintf(stderr, "vornaflash: %s\n", text.c_str());
}
