// The application object: creates the one main dialog and shows it.
#pragma once

#include <wx/app.h>

class vornaflashconfigDlgApp : public wxApp {
public:
    bool OnInit() override;
    int OnExit() override;
};

wxDECLARE_APP(vornaflashconfigDlgApp);

// Whether SIGTERM or SIGHUP came (a session logging out, systemd, a closed terminal):
// a window then stops a run the way its close does not, at a safe point.
bool sessionEnding();
// How many of them came: a second one closes a window the first one left open.
int sessionEndSignals();
