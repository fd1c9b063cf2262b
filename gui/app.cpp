#include "gui/app.h"

#include "gui/dialog.h"

namespace {

constexpr wxWindowID kMainDialogId = 1;
// wxDEFAULT_DIALOG_STYLE | wxMINIMIZE_BOX | wxDIALOG_NO_PARENT: close and minimise
// buttons, no maximise button, no sizing border, owned by no other window.
constexpr long kMainDialogStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX |
                                  wxDIALOG_NO_PARENT;

}  // namespace

bool vornaflashconfigDlgApp::OnInit() {
    // Command-line arguments are ignored: wxApp::OnInit would parse them.
    auto* dialog = new vornaflashconfigDlg(nullptr, kMainDialogId, "vorna Flash Config Tool",
                                           wxDefaultPosition, wxDefaultSize, kMainDialogStyle);
    SetTopWindow(dialog);
    dialog->Show(true);
    return true;
}

int vornaflashconfigDlgApp::OnExit() {
    return 0;
}
