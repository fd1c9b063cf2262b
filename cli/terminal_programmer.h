// The programmer as the command line sees it: log lines on standard output, one
// progress line per phase, and Ctrl-C turned into a stop at the next safe point.
#pragma once

#include <csignal>
#include <string>

#include "cli/progress.h"
#include "engine/vornaconfig.h"

// Exit statuses, documented in --help.
enum ExitStatus {
    kExitSuccess = 0,
    kExitVerifyMismatch = 1,
    kExitUsage = 2,
    kExitUnusable = 3,  // no module, no image, or the device failed
    kExitInterrupted = 130,
};

// Set by the SIGINT handler; polled at every yield of a run.
extern volatile std::sig_atomic_t interruptRequested;

class TerminalProgrammer : public vornaConfig {
public:
    TerminalProgrammer();

    void logMessage(const wxString& text) override;
    void setProgress(std::int32_t value) override;
    void setProgressRange(std::int32_t maximum) override;
    void yieldToUi() override;

    // The commands; each returns the process's exit status.
    int list();
    int program(const wxString& image, int position, bool fast);
    int verify(const wxString& image, int position);
    int read(const wxString& output, std::uint32_t offset, std::uint32_t length, int position);
    int info(int position);

private:
    bool findModules();
    bool loadImage(const wxString& path);
    bool openModule(int position);
    void closeModule();
    int runStatus(std::uint32_t status);
    void failure(const wxString& text);

    ProgressLine progress;
    std::string nextPhase = "work";
    bool erasing = false;
    bool quietProgress = false;
};
