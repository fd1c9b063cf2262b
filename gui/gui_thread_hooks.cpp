/*
 * Each hook except the yield packs its arguments into a closure and passes it to one template,
 * which runs it at once on the main thread or posts it with CallAfter.
 */
#include "gui/gui_thread_hooks.h"

#include <wx/thread.h>

template <typename Hook>
void GuiThreadHooks::onGuiThread(Hook hook) {
    if (wxThread::IsMain()) {
        hook(window);
        return;
    }
    // The posted closure runs after this call has returned, so it holds the window itself and a
    // copy of the hook.
    ProgrammerHooks& target = window;
    queue.CallAfter([&target, hook] { hook(target); });
}

void GuiThreadHooks::logMessage(const wxString& text) {
    // The text is copied because the caller's string may be gone by then.
    onGuiThread([line = text](ProgrammerHooks& to) { to.logMessage(line); });
}

void GuiThreadHooks::clearLog() {
    onGuiThread([](ProgrammerHooks& to) { to.clearLog(); });
}

void GuiThreadHooks::addDevice(const wxString& text) {
    onGuiThread([entry = text](ProgrammerHooks& to) { to.addDevice(entry); });
}

void GuiThreadHooks::setProgress(std::int32_t value) {
    onGuiThread([value](ProgrammerHooks& to) { to.setProgress(value); });
}

void GuiThreadHooks::setProgressRange(std::int32_t maximum) {
    onGuiThread([maximum](ProgrammerHooks& to) { to.setProgressRange(maximum); });
}

void GuiThreadHooks::phaseBegins(RunPhase phase) {
    onGuiThread([phase](ProgrammerHooks& to) { to.phaseBegins(phase); });
}

void GuiThreadHooks::yieldToUi() {
    if (wxThread::IsMain()) window.yieldToUi();
}
