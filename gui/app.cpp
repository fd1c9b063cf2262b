#include "gui/app.h"

#ifndef _WIN32
#include <signal.h>
#endif

#include <csignal>

#include <wx/msgdlg.h>

#include <vector>

#include "gui/dialog.h"
#include "gui/station_window.h"

namespace {

volatile std::sig_atomic_t endingSignals = 0;  // how many came

extern "C" void onSessionEnd(int) { endingSignals = endingSignals + 1; }

// GTK would end the program at once, in the middle of a flash command.
void watchSessionEnd() {
    endingSignals = 0;
#ifndef _WIN32
    struct sigaction action {};
    action.sa_handler = onSessionEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
#endif
}

constexpr wxWindowID kMainDialogId = 1;
// wxDEFAULT_DIALOG_STYLE | wxMINIMIZE_BOX | wxDIALOG_NO_PARENT: close and minimise
// buttons, no maximise button, no sizing border, owned by no other window.
constexpr long kMainDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX |
                                  wxDIALOG_NO_PARENT;

}  // namespace

bool sessionEnding() { return endingSignals != 0; }

int sessionEndSignals() { return endingSignals; }

bool vornaflashconfigDlgApp::OnInit() {
    watchSessionEnd();
    // `--station JOB [options]`: the operator's window. Any other arguments are
    // ignored: wxApp::OnInit would parse them.
    if (argc > 1 && argv[1] == "--station") {
        std::vector<wxString> arguments;
        for (int i = 2; i < argc; ++i) arguments.push_back(argv[i]);
        std::vector<wxString> command;
        wxString error;
        if (!stationCommand(arguments, stationProgram(), command, error)) {
            wxMessageBox(error, "vornaflash station", wxOK | wxICON_ERROR);
            return false;
        }
        auto* window = new StationWindow(command);
        SetTopWindow(window);
        window->Show(true);
        return true;
    }
    auto* dialog = new vornaflashconfigDlg(nullptr, kMainDialogId, "vorna Flash Config Tool",
                                           wxDefaultPosition, wxDefaultSize, kMainDialogStyle);
    SetTopWindow(dialog);
    dialog->Show(true);
    return true;
}

int vornaflashconfigDlgApp::OnExit() {
    return 0;
}
