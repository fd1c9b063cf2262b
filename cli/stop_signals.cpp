#include "cli/stop_signals.h"

#ifndef _WIN32
#include <signal.h>
#endif

#include <csignal>

namespace {

volatile std::sig_atomic_t firstSignal = 0;
volatile std::sig_atomic_t moreSignals = 0;

#ifdef _WIN32
const int kStopSignals[] = {SIGINT, SIGTERM, SIGBREAK};
#else
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
#endif

extern "C" void onStopSignal(int number) {
#ifdef _WIN32
    std::signal(number, onStopSignal);  // the C runtime resets the handler before calling it
#endif
    if (firstSignal == 0) {
        firstSignal = number;
    } else {
        moreSignals = moreSignals + 1;
    }
}

}  // namespace

void installStopSignals() {
#ifdef _WIN32
    for (const int number : kStopSignals) std::signal(number, onStopSignal);
#else
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls the signal interrupts go on; the run sees the request at its next yield.
    action.sa_flags = SA_RESTART;
    for (const int number : kStopSignals) sigaction(number, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

int stopSignal() { return firstSignal; }

int laterSignals() { return moreSignals; }

const char* signalName(int number) {
    switch (number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
#ifdef _WIN32
        case SIGBREAK: return "SIGBREAK";
#else
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
#endif
        default: return "a signal";
    }
}
