// The application object: creates the one main dialog and shows it.
#pragma once

#include <wx/app.h>

class vornaflashconfigDlgApp : public wxApp {
public:
    bool OnInit() override;
    int OnExit() override;
};

wxDECLARE_APP(vornaflashconfigDlgApp);
