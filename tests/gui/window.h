// Starting the tool's window in-process and reaching its controls.
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gui/app.h"
#include "tests/test_files.h"
#include "tests/test_platform.h"

// Lets pending events, repaints and deferred deletions run.
inline void settle(int rounds = 5) {
    for (int i = 0; i < rounds; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
        wxTheApp->ProcessIdle();
    }
}

template <class Control>
Control* control(wxWindow* dialog, int id) {
    auto* found = dynamic_cast<Control*>(dialog->FindWindow(id));
    EXPECT_NE(found, nullptr) << "control " << id;
    return found;
}

inline std::vector<std::string> logLines(wxWindow* dialog) {
    const wxString text = control<wxTextCtrl>(dialog, 1003)->GetValue();
    std::vector<std::string> lines;
    for (const wxString& line : wxSplit(text, '\n', '\0')) lines.push_back(line.ToStdString());
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

inline std::vector<std::string> deviceItems(wxWindow* dialog) {
    std::vector<std::string> items;
    for (const wxString& item : control<wxComboBox>(dialog, 1005)->GetStrings()) {
        items.push_back(item.ToStdString());
    }
    return items;
}

inline void press(wxWindow* dialog, int id) {
    auto* button = control<wxButton>(dialog, id);
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

// The lines the log gains while a button is pressed.
inline std::vector<std::string> linesAddedByPressing(wxWindow* dialog, int id) {
    const std::size_t before = logLines(dialog).size();
    press(dialog, id);
    std::vector<std::string> lines = logLines(dialog);
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    return lines;
}

// Each test starts the tool as the program does, on an emulated module of its own
// (devices and faults as the test configures them), and closes it at the end.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("vorna-gui-" + std::to_string(test_platform::processId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "flash");
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);  // Out.bin lands here
        configure();
        if (flashInMemory) {
            test_platform::unsetVariable("VORNA_SIM_FLASH_DIR");
        } else {
            test_platform::setVariable("VORNA_SIM_FLASH_DIR", (dir / "flash").string());
        }
        test_platform::setVariable("VORNA_SIM_FAULTS", faults);
        if (devices.empty()) {
            test_platform::unsetVariable("VORNA_SIM_DEVICES");
        } else {
            test_platform::setVariable("VORNA_SIM_DEVICES", devices);
        }
        test_platform::resetEmulator();
        startWindow();
    }

    // The tool's window, as the program starts it.
    void startWindow() {
        ASSERT_TRUE(wxGetApp().OnInit());
        dialog = dynamic_cast<wxDialog*>(wxTheApp->GetTopWindow());
        ASSERT_NE(dialog, nullptr);
        settle();
    }

    void TearDown() override {
        for (const char* name : {"VORNA_SIM_PLUGGED", "VORNA_SIM_STATS"}) test_platform::unsetVariable(name);
        if (wxTopLevelWindows.GetCount() > 0 && dialog != nullptr) dialog->Destroy();
        settle();
        std::filesystem::current_path(previous);
        std::error_code ignored;
        if (!HasFailure()) std::filesystem::remove_all(dir, ignored);
    }

    // Sets devices, faults and where the flash lives before the tool starts.
    virtual void configure() {}

    // For configure: the module plugged in as `plugs` says (the test unplugs it by
    // rewriting the file), its channel's stats written to stats.json.
    void plugThroughAFile() {
        plugs = dir / "plugged";
        replaceFile(plugs, "1\n");
        test_platform::setVariable("VORNA_SIM_PLUGGED", plugs.string());
        test_platform::setVariable("VORNA_SIM_STATS", (dir / "stats.json").string());
    }

    std::string devices;
    std::string faults;
    bool flashInMemory = false;  // no flash file: the flash lives in the emulator alone
    std::filesystem::path dir;
    std::filesystem::path previous;
    std::filesystem::path plugs;  // the plug file, where the test uses one
    wxDialog* dialog = nullptr;
};
