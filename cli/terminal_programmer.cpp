// The engine's hooks on a terminal.
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "cli/terminal_programmer.h"

#include "cli/stop_signals.h"
#include "cli/terminal_text.h"

namespace {

// Lines of modules at work at once go out whole, one at a time.
std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

TerminalProgrammer::TerminalProgrammer(const std::string& library, const std::string& label)
    : label(label), progress(stdout, ::isatty(STDOUT_FILENO) == 1) {
    programmer.link().binding().chooseLibrary(library);
    // A script wants the first failure, and a protected flash refused, not erased around.
    programmer.setRunPolicy({true, true, true});
    programmer.dump().choose("");
}

void TerminalProgrammer::logMessage(const wxString& text) {
    if (quiet) return;
    const std::string line = forTerminal((label.empty() ? "" : label + ": ") + text.utf8_str().data());
    if (board != nullptr) {
        board->line(stdout, line);
        return;
    }
    if (!label.empty()) {
        const std::lock_guard<std::mutex> one(outputLock());
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        return;
    }
    progress.end();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void TerminalProgrammer::phaseBegins(RunPhase phase) {
    endPhase();
    switch (phase) {
        case RunPhase::Erase:
            nextPhase = "erase";
            phaseTime = &phases.erase;
            break;
        case RunPhase::Program:
            writingBegan = true;
            nextPhase = "program";
            phaseTime = &phases.program;
            break;
        case RunPhase::Write:
            writingBegan = true;
            nextPhase = "write";
            phaseTime = &phases.program;
            break;
        case RunPhase::Verify:
            nextPhase = "verify";
            phaseTime = &phases.verify;
            break;
    }
}

void TerminalProgrammer::endPhase() {
    const auto now = std::chrono::steady_clock::now();
    double* share = phaseTime != nullptr ? phaseTime : &phases.identify;
    const auto from = phaseTime != nullptr ? phaseStarted : runStarted;
    if (phaseTime != nullptr || phases.identify == 0) *share += std::chrono::duration<double>(now - from).count();
    phaseStarted = now;
}

void TerminalProgrammer::setProgressRange(std::int32_t maximum) {
    const std::uint64_t total = maximum > 0 ? static_cast<std::uint64_t>(maximum) : 0;
    if (board != nullptr && !quietProgress) board->begin(boardSlot, nextPhase, total);
    if (quietProgress || !label.empty()) return;
    progress.begin(nextPhase, total);
}

void TerminalProgrammer::setProgress(std::int32_t value) {
    const std::uint64_t done = value > 0 ? static_cast<std::uint64_t>(value) : 0;
    if (board != nullptr && !quietProgress) board->update(boardSlot, done);
    if (quietProgress || !label.empty()) return;
    progress.update(done);
}

void TerminalProgrammer::yieldToUi() {
    if (stopSignal() != 0) programmer.requestStop();
}

void TerminalProgrammer::failure(const std::string& text) {
    const std::string line = forTerminal("vornaflash: " + (label.empty() ? "" : label + ": ") + text);
    if (board != nullptr) {
        board->line(stderr, line);
        return;
    }
    if (!label.empty()) {
        const std::lock_guard<std::mutex> one(outputLock());
        std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    progress.end();
    std::fprintf(stderr, "%s\n", line.c_str());
}
