// What the programmer tells its front end while it works: log lines, the module
// list, progress, the phase a run is in, and a chance to take input. A front end
// implements the hooks it shows; the others stay silent.
#pragma once

#include <wx/string.h>

#include <cstdint>

// The long loops of a run, announced before their progress starts.
enum class RunPhase {
    Erase,    // erasing the image's sectors
    Program,  // programming its pages
    Write,    // comparing each sector and writing those that differ (the fast run)
    Verify,   // reading back and comparing
};

class ProgrammerHooks {
public:
    virtual ~ProgrammerHooks() = default;

    virtual void logMessage(const wxString&) {}
    virtual void clearLog() {}
    virtual void addDevice(const wxString&) {}
    // Progress of the current phase, against the range set when it began.
    virtual void setProgress(std::int32_t) {}
    virtual void setProgressRange(std::int32_t) {}
    virtual void phaseBegins(RunPhase) {}
    // Called between steps: a window handles its events, a terminal looks for a stop.
    virtual void yieldToUi() {}
};
