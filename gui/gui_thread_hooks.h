// The window's hooks as a run on any thread may call them: on the GUI thread they go
// straight to the window; from another thread each is queued to the GUI thread, in
// the order the run made them, for only that thread may touch a control.
#pragma once

#include <wx/event.h>

#include "engine/programmer_hooks.h"

class GuiThreadHooks : public ProgrammerHooks {
public:
    // `window` takes the hooks; `queue` carries them to the GUI thread and outlives
    // what it carries (a window's own handler: its pending calls go with it).
    GuiThreadHooks(ProgrammerHooks& window, wxEvtHandler& queue) : window(window), queue(queue) {}

    void logMessage(const wxString& text) override;
    void clearLog() override;
    void addDevice(const wxString& text) override;
    void setProgress(std::int32_t value) override;
    void setProgressRange(std::int32_t maximum) override;
    void phaseBegins(RunPhase phase) override;
    // Off the GUI thread there is no event loop to turn: the run goes on.
    void yieldToUi() override;

private:
    template <typename Hook>
    void onGuiThread(Hook hook);

    ProgrammerHooks& window;
    wxEvtHandler& queue;
};
