#include "gui/dialog.h"

#include <wx/bmpbndl.h>
#include <wx/filename.h>
#include <wx/font.h>
#include <wx/icon.h>
#include <wx/intl.h>

#ifdef __WXMSW__
#include <wx/msw/wrapwin.h>
#endif

#include <cstdio>

#include "engine/flash_after.h"
#include "gui/app.h"
#include "icon_svg.h"

namespace {

constexpr int kGaugeRange = 100;
constexpr int kLogFontPoints = 9;
constexpr int kSessionWatchMs = 200;  // how soon an idle window sees the session end
constexpr int kIconPixels = 64;
#ifdef __WXMSW__
const char kIconResource[] = "aaaa";  // the icon resource in vornaflashconfig.rc
#endif
const wxPoint kInitialPosition(8, 8);
const wxSize kOuterSize(442, 286);
const char kMakerWebAddress[] = "https://vorna.example";
#ifdef __WXMSW__
const char kSessionEndedLine[] = "The session is ending: close this window, then log off or shut down again...";
#else
const char kSessionEndedLine[] =
    "The session is ending: close this window to end the program (a second SIGTERM or SIGHUP closes it too)...";
#endif

// An engine's clause as a line of the log: its first letter raised, the log's ending.
wxString sentence(wxString clause) {
    if (!clause.empty()) clause[0] = wxToupper(clause[0]);
    return clause + "...";
}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(vornaflashconfigDlg, wxDialog)
    EVT_CLOSE(vornaflashconfigDlg::vornaflashconfigDlgClose)
    EVT_INIT_DIALOG(vornaflashconfigDlg::vornaflashconfigDlgInitDialog)
    EVT_BUTTON(ID_WXBTNDOWNLOADCONFIG, vornaflashconfigDlg::WxBtnDownloadConfigClick)
    EVT_BUTTON(ID_WXBTNLOADFILE, vornaflashconfigDlg::WxBtnLoadFileClick)
    EVT_BUTTON(ID_WXBTNSCAN, vornaflashconfigDlg::WxBtnScanClick)
wxEND_EVENT_TABLE()
// clang-format on

vornaflashconfigDlg::vornaflashconfigDlg(wxWindow* parent, wxWindowID id, const wxString& title,
                                         const wxPoint& position, const wxSize& size, long style)
    : wxDialog(parent, id, title, position, size, style), sessionWatch(this) {
    // Every step runs, as the window always ran; a protected flash is refused
    // before anything is erased, with the way to lift the protection; and the bytes
    // after the image in its last sector are kept, as on the command line: a user
    // of the window would lose them just the same, and keeping them costs one read.
    programmer.setRunPolicy({false, true, true});
    createControls();
    showIcon();
    Bind(wxEVT_TIMER, &vornaflashconfigDlg::watchSession, this);
    wxTheApp->Bind(wxEVT_QUERY_END_SESSION, &vornaflashconfigDlg::sessionEndAsked, this);
    sessionWatch.Start(kSessionWatchMs);
}

vornaflashconfigDlg::~vornaflashconfigDlg() {
    wxTheApp->Unbind(wxEVT_QUERY_END_SESSION, &vornaflashconfigDlg::sessionEndAsked, this);
    delete WxFileDlgImage;
}

void vornaflashconfigDlg::showIcon() {
#ifdef __WXMSW__
    // Every size the program's icon resource holds: the small one for the title
    // bar, the large ones for the taskbar and Alt-Tab.
    SetIcons(wxIconBundle(kIconResource, nullptr));
#else
    const wxSize size(kIconPixels, kIconPixels);
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmapBundle::FromSVG(kIconSvg, size).GetBitmap(size));
    SetIcon(icon);
#endif
}

void vornaflashconfigDlg::createControls() {
    // Every format the loader takes first; the raw-binary and all-files filters after it.
    WxFileDlgImage = new wxFileDialog(this, _("Please select a file"), wxEmptyString, wxEmptyString,
                                      // GTK's patterns are case-sensitive: both cases of each.
                                      _("Images (*.bit;*.mcs;*.hex;*.bin)|*.bit;*.BIT;*.mcs;*.MCS;*.hex;*.HEX;*.bin;*.BIN|"
                                        "Binary Files (*.bin)|*.bin|All Files (*.*)|*.*"),
                                      wxFD_OPEN);

    WxBtnDownloadConfig = new wxButton(this, ID_WXBTNDOWNLOADCONFIG, _("Program Flash"),
                                       wxPoint(225, 208), wxSize(196, 29), 0, wxDefaultValidator,
                                       _("WxBtnDownloadConfig"));
    WxBtnLoadFile = new wxButton(this, ID_WXBTNLOADFILE, _("Load Binary File"), wxPoint(10, 208),
                                 wxSize(197, 29), 0, wxDefaultValidator, _("WxBtnLoadFile"));
    WxComboSelectDev = new wxComboBox(this, ID_WXCOMBOSELECTDEV, _("Select Device"),
                                      wxPoint(225, 168), wxSize(196, 23), wxArrayString(),
                                      wxCB_READONLY, wxDefaultValidator, _("WxComboSelectDev"));
    WxGaugeProgress = new wxGauge(this, ID_WXGAUGEPROGRESS, kGaugeRange, wxPoint(12, 129),
                                  wxSize(409, 26), wxGA_HORIZONTAL, wxDefaultValidator,
                                  _("WxGaugeProgress"));
    WxGaugeProgress->SetRange(kGaugeRange);
    WxGaugeProgress->SetValue(0);
    wxEditLog = new wxTextCtrl(this, ID_WXEDITLOG, wxEmptyString, wxPoint(12, 8), wxSize(409, 115),
                               wxTE_READONLY | wxTE_MULTILINE, wxDefaultValidator, _("wxEditLog"));
    wxEditLog->SetFont(wxFont(kLogFontPoints, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL,
                              wxFONTWEIGHT_BOLD, false, "Tahoma"));
    WxBtnScan = new wxButton(this, ID_WXBTNSCAN, _("Scan For Devices"), wxPoint(12, 167),
                             wxSize(196, 29), 0, wxDefaultValidator, _("WxBtnScan"));

    SetTitle(_("VORNA Flash Config Tool V1"));
    SetIcon(wxNullIcon);
    SetSize(kInitialPosition.x, kInitialPosition.y, kOuterSize.x, kOuterSize.y);
    Center(wxBOTH);
}

// Hooks: the engine's feedback lands on the controls and the event loop.

void vornaflashconfigDlg::clearLog() {
    wxEditLog->Clear();
}

void vornaflashconfigDlg::logMessage(const wxString& text) {
    wxEditLog->AppendText(text + "\n");
    if (collectingLines) runLines.push_back(text);
    if (echoToStandardError) echo(text);
}

void vornaflashconfigDlg::echo(const wxString& text) {
    std::fprintf(stderr, "%s\n", text.utf8_str().data());
    std::fflush(stderr);
}

void vornaflashconfigDlg::echoFromNowOn() {
    // A session that ends may take the window with it before anyone reads it: the
    // run's lines so far, then every later one.
    if (echoToStandardError) return;
    echoToStandardError = true;
    for (const wxString& line : runLines) echo(line);
}

void vornaflashconfigDlg::addDevice(const wxString& text) {
    WxComboSelectDev->Append(text);
}

void vornaflashconfigDlg::setProgress(std::int32_t value) {
    WxGaugeProgress->SetValue(value);
}

void vornaflashconfigDlg::setProgressRange(std::int32_t maximum) {
    WxGaugeProgress->SetRange(maximum);
}

void vornaflashconfigDlg::yieldToUi() {
    wxGetApp().Yield(false);
    followSessionEnd();
}

void vornaflashconfigDlg::watchSession(wxTimerEvent&) {
    followSessionEnd();
}

void vornaflashconfigDlg::followSessionEnd() {
    const int signals = sessionEndSignals();
    if (signals == signalsSeen) return;
    signalsSeen = signals;
    if (commandRunning) {
        stopForSessionEnd();
        return;
    }
    // The last run's lines may not have been read yet.
    echoFromNowOn();
    closeWhenIdle();
}

void vornaflashconfigDlg::closeWhenIdle() {
    if (closeAfterFileDialog) return;  // the file dialog is ending: the window closes after it
    if (WxFileDlgImage->IsModal()) {
        // The file dialog's own loop runs: it ends first, then the window closes.
        closeAfterFileDialog = true;
        WxFileDlgImage->EndModal(wxID_CANCEL);
        return;
    }
    Destroy();
}

void vornaflashconfigDlg::stopForSessionEnd() {
    if (stopAsked) {
        closeAtRunEnd = true;
        return;
    }
    stopAsked = true;
    closeAtRunEnd = sessionEndSaid;  // said once already: this time the window closes
    sessionEndSaid = true;
    echoFromNowOn();
    logMessage(closeAtRunEnd ? "The session is ending: the run stops at a safe point, then the window closes..."
                             : "The session is ending: the run stops at a safe point, and the window stays open to "
                               "show what the flash holds...");
    programmer.requestStop();
}

void vornaflashconfigDlg::sessionEndAsked(wxCloseEvent& event) {
    if (!commandRunning || !event.CanVeto()) {
        event.Skip();  // the application closes the window, as a close box does
        return;
    }
    event.Veto();
#ifdef __WXMSW__
    ShutdownBlockReasonCreate(GetHWND(), L"Stopping the flash run at a safe point");
#endif
    stopForSessionEnd();
}

// Commands.

void vornaflashconfigDlg::vornaflashconfigDlgClose(wxCloseEvent&) {
    // During a run the close is carried out once the run has ended, so the flash is
    // never left half-written by it.
    if (commandRunning) {
        if (!closeRequested) logMessage("Closing when the run has finished...");
        closeRequested = true;
        return;
    }
    closeWhenIdle();
}

void vornaflashconfigDlg::vornaflashconfigDlgInitDialog(wxInitDialogEvent&) {
    logMessage("VORNA CONFIGURATION TOOL");
    logMessage(kMakerWebAddress);
    logMessage(" ");
    programmer.link().binding().loadD2xxLibrary();
    if (programmer.scanDevices() != FT_OK) {
        logMessage("Initialization failed");
        return;
    }
    if (!WxComboSelectDev->IsListEmpty()) WxComboSelectDev->SetSelection(0);
}

void vornaflashconfigDlg::WxBtnScanClick(wxCommandEvent&) {
    if (commandRunning) return;
    WxComboSelectDev->Clear();
    if (programmer.scanDevices() != FT_OK) return;  // the scan said why
    if (!WxComboSelectDev->IsListEmpty()) WxComboSelectDev->SetSelection(0);
    reportScan();
}

void vornaflashconfigDlg::reportScan() {
    for (const wxString& other : programmer.modules().others()) {
        logMessage("Found \"" + other.Strip(wxString::trailing) + "\", which is not a Vorna module");
    }
    if (programmer.modules().count() == 0 && programmer.modules().unnamed() > 0) {
        logMessage(wxString::Format("No module found, but %u FTDI channel(s) cannot be read: another program has "
                                    "them open, or the kernel's serial driver (ftdi_sio) holds them",
                                    programmer.modules().unnamed()));
    } else if (programmer.modules().count() == 0) {
        logMessage("No module found: connect one and press Scan again");
    }
    for (std::uint32_t i = 0; i < programmer.modules().count(); ++i) {
        if (programmer.modules().at(i).busy) {
            logMessage(wxString::Format("Module %u (serial %s) is in use by another program: close it to program "
                                        "this module",
                                        i, programmer.modules().at(i).serial));
        }
    }
}

void vornaflashconfigDlg::WxBtnLoadFileClick(wxCommandEvent&) {
    if (commandRunning) return;
    const int answer = WxFileDlgImage->ShowModal();
    if (closeAfterFileDialog) {
        Destroy();
        return;
    }
    if (answer != wxID_OK) return;
    selectedFilePath = WxFileDlgImage->GetPath();
    if (selectedFilePath.empty()) {
        // GTK may apply a chosen path asynchronously; folder and name are there already.
        selectedFilePath = wxFileName(WxFileDlgImage->GetDirectory(),
                                      WxFileDlgImage->GetFilename()).GetFullPath();
    }
    logMessage("File selected \"" + WxFileDlgImage->GetFilename() + "\"");
    programmer.loadImageFile(selectedFilePath.wc_str());
}

void vornaflashconfigDlg::WxBtnDownloadConfigClick(wxCommandEvent&) {
    if (commandRunning) return;
    // The module the user selected, not always the first one found.
    const int selected = WxComboSelectDev->GetSelection();
    const int position = selected == wxNOT_FOUND ? 0 : selected;
    if (programmer.checkProgrammable(position) != FT_OK) return;
    if (programmer.modules().at(position).busy) {
        // The scan saw another program holding the channel: opening it would only fail.
        logMessage(wxString::Format("Module %d (serial %s) is in use by another program: close it and press Scan, "
                                    "nothing was programmed...",
                                    position, programmer.modules().at(position).serial));
        return;
    }
    runLines.clear();
    collectingLines = true;
    setRunning(true);
    const std::uint32_t status = programmer.programModule(position);
    reportOutcome(status);
    rescanKeepingSelection(position);
    // A signal after the run's last yield is this run's too: its lines stay.
    if (sessionEndSignals() != signalsSeen) {
        signalsSeen = sessionEndSignals();
        if (sessionEndSaid) closeAtRunEnd = true;
        stopAsked = sessionEndSaid = true;
        echoFromNowOn();
    }
    setRunning(false);
    closeOrStayAfterRun(status);
}

void vornaflashconfigDlg::closeOrStayAfterRun(std::uint32_t status) {
    const bool asked = closeRequested, bySessionEnd = stopAsked;
    closeRequested = stopAsked = false;
#ifdef __WXMSW__
    if (bySessionEnd) ShutdownBlockReasonDestroy(GetHWND());
#endif
    if (closeAtRunEnd || (asked && status == FT_OK)) {
        Destroy();
        return;
    }
    if (bySessionEnd) {
        logMessage(kSessionEndedLine);
    } else if (asked) {
        logMessage("The run did not end well, so the window stays open to show what the flash holds: close it "
                   "again to end the program...");
    }
}

void vornaflashconfigDlg::reportOutcome(std::uint32_t status) {
    // A verify that found a difference, and a stop, have said so already.
    if (status == FT_OK || status == kStatusVerifyMismatch || status == kStatusStopped) return;
    if (status == kStatusProtected) {
        // The refusal said where and how to lift it.
    } else if (status == FT_IO_ERROR || status == FT_DEVICE_NOT_FOUND || status == FT_DEVICE_NOT_OPENED ||
               programmer.firstFailedStep() == RunStep::Open) {
        logMessage("The module stopped answering or could not be opened: is it plugged in and powered, "
                   "and free of other programs? Press Scan to look again");
    } else {
        logMessage("The run failed: " + describeOutcome(status));
    }
    if (const std::optional<RunStep> step = programmer.firstFailedStep()) {
        const std::string after = flashAfterFailure(*step, programmer.image(), programmer.moduleStoppedAnswering(),
                                                    {"press Program Flash again", "press Program Flash again to check it"});
        if (!after.empty()) logMessage(sentence(wxString::FromUTF8(after)));
    }
    logMessage("Programming failed...");
}

void vornaflashconfigDlg::setRunning(bool running) {
    commandRunning = running;
    // Presses during a run are ignored anyway; the disabled controls show it.
    for (wxButton* button : {WxBtnScan, WxBtnLoadFile, WxBtnDownloadConfig}) button->Enable(!running);
    WxComboSelectDev->Enable(!running);
}

void vornaflashconfigDlg::rescanKeepingSelection(int position) {
    const bool hadEntry = position >= 0 && static_cast<std::uint32_t>(position) < programmer.modules().count();
    const DeviceEntry programmed = hadEntry ? programmer.modules().at(position) : DeviceEntry();
    WxComboSelectDev->Clear();
    programmer.scanDevices();
    if (WxComboSelectDev->IsListEmpty()) return;
    int keep = 0;
    for (std::uint32_t i = 0; hadEntry && i < programmer.modules().count(); ++i) {
        if (programmer.modules().at(i).location == programmed.location &&
            programmer.modules().at(i).serialBytes == programmed.serialBytes) {
            keep = static_cast<int>(i);
        }
    }
    WxComboSelectDev->SetSelection(keep);
}
