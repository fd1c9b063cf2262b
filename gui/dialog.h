// The main dialog: the tool's only window, and the programmer the user drives.
#pragma once

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <vector>

#include "engine/vornaconfig.h"
#include "gui/gui_thread_hooks.h"

class vornaflashconfigDlg : public wxDialog, private ProgrammerHooks {
public:
    enum {
        ID_WXBTNSCAN = 1002,
        ID_WXEDITLOG = 1003,
        ID_WXGAUGEPROGRESS = 1004,
        ID_WXCOMBOSELECTDEV = 1005,
        ID_WXBTNLOADFILE = 1006,
        ID_WXBTNDOWNLOADCONFIG = 1007,
    };

    vornaflashconfigDlg(wxWindow* parent, wxWindowID id, const wxString& title,
                        const wxPoint& position, const wxSize& size, long style);
    ~vornaflashconfigDlg() override;

private:
    void clearLog() override;
    void logMessage(const wxString& text) override;
    void addDevice(const wxString& text) override;
    void setProgress(std::int32_t value) override;
    void setProgressRange(std::int32_t maximum) override;
    void yieldToUi() override;

    void createControls();
    void showIcon();
    void rescanKeepingSelection(int position);
    // After a Scan: what it found that is no module, none at all, or busy.
    void reportScan();
    void setRunning(bool running);
    // After a run that failed: why, in one line, what the flash now holds, and the verdict.
    void reportOutcome(std::uint32_t status);
    // After a run: the window closes where a close or a second signal asked it to,
    // else it stays open with a line saying why.
    void closeOrStayAfterRun(std::uint32_t status);
    // A SIGTERM or SIGHUP came: an idle window closes; a run stops at a safe point and
    // the window stays open, its lines on standard error too, until a second one.
    void followSessionEnd();
    // The session ends during a run: the run stops at a safe point, and the window
    // stays open; asked again during the stop, it closes once the run has ended.
    void stopForSessionEnd();
    // No run: the window closes, the file dialog first where it is open.
    void closeWhenIdle();
    // The run's lines so far to standard error, and every later line too.
    void echoFromNowOn();
    static void echo(const wxString& text);
    // Windows asks before it logs off or shuts down: a run refuses, says why, and stops.
    void sessionEndAsked(wxCloseEvent& event);
    void watchSession(wxTimerEvent& event);

    void vornaflashconfigDlgClose(wxCloseEvent& event);
    void vornaflashconfigDlgInitDialog(wxInitDialogEvent& event);
    void WxBtnDownloadConfigClick(wxCommandEvent& event);
    void WxBtnLoadFileClick(wxCommandEvent& event);
    void WxBtnScanClick(wxCommandEvent& event);

    wxFileDialog* WxFileDlgImage = nullptr;
    wxButton* WxBtnDownloadConfig = nullptr;
    wxButton* WxBtnLoadFile = nullptr;
    wxComboBox* WxComboSelectDev = nullptr;
    wxGauge* WxGaugeProgress = nullptr;
    wxTextCtrl* wxEditLog = nullptr;
    wxButton* WxBtnScan = nullptr;
    wxString selectedFilePath;

    // The hooks yield to the event loop during a run: these keep a press or a close
    // request from starting a second operation inside the first.
    bool commandRunning = false;
    bool closeRequested = false;   // by the window manager, during a run
    bool closeAtRunEnd = false;    // by a second signal, during a run
    bool stopAsked = false;        // by a signal, during a run
    bool sessionEndSaid = false;   // a signal came, and the window stayed open
    bool closeAfterFileDialog = false;
    bool echoToStandardError = false;
    int signalsSeen = 0;
    std::vector<wxString> runLines;  // the log lines since the last run began
    bool collectingLines = false;
    wxTimer sessionWatch;
    GuiThreadHooks hooksOnGuiThread{*this, *this};
    vornaConfig programmer{hooksOnGuiThread};

    wxDECLARE_EVENT_TABLE();
};
