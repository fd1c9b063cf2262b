// The program's entry point is wxWidgets' own.
#include "gui/app.h"

wxIMPLEMENT_APP(vornaflashconfigDlgApp);
