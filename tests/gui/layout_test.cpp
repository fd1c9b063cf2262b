#include <vector>

#include <wx/evtloop.h>
#include <wx/uiaction.h>

#include "tests/gui/window.h"

namespace {

TEST_F(WindowTest, DialogTitleSizeAndStyle) {
    EXPECT_EQ(dialog->GetTitle(), "VORNA Flash Config Tool V1");
    EXPECT_EQ(dialog->GetId(), 1);
    EXPECT_EQ(dialog->GetSize(), wxSize(442, 286));
    const long style = dialog->GetWindowStyleFlag();
    for (long flag : {wxCAPTION, wxCLOSE_BOX, wxSYSTEM_MENU, wxMINIMIZE_BOX, wxDIALOG_NO_PARENT}) {
        EXPECT_TRUE(style & flag) << std::hex << flag;
    }
    EXPECT_FALSE(style & wxMAXIMIZE_BOX);
    EXPECT_FALSE(style & wxRESIZE_BORDER);
    // The tool's own icon in the title bar and the taskbar: on Windows every size of
    // the program's icon resource, elsewhere the SVG drawn at 64 pixels.
    const wxIconBundle& icons = dialog->GetIcons();
#ifdef __WXMSW__
    const std::vector<int> widths{48, 32, 16};
#else
    const std::vector<int> widths{64};
#endif
    ASSERT_EQ(icons.GetIconCount(), widths.size());
    for (size_t i = 0; i < widths.size(); ++i) {
        EXPECT_EQ(icons.GetIconByIndex(i).GetWidth(), widths[i]) << i;
    }

    const wxRect screen = wxGetClientDisplayRect();
    const wxRect frame = dialog->GetRect();
    EXPECT_NEAR(frame.x + frame.width / 2, screen.x + screen.width / 2, 1);
    EXPECT_NEAR(frame.y + frame.height / 2, screen.y + screen.height / 2, 1);
}

struct ControlCase {
    int id;
    const char* name;
    wxPoint position;
    wxSize size;
    const char* label;
    long style;
};

TEST_F(WindowTest, EveryControlAtItsPlace) {
    const ControlCase cases[] = {
        {1007, "WxBtnDownloadConfig", {225, 208}, {196, 29}, "Program Flash", 0},
        {1006, "WxBtnLoadFile", {10, 208}, {197, 29}, "Load Binary File", 0},
        {1005, "WxComboSelectDev", {225, 168}, {196, 23}, "", wxCB_READONLY},
        {1004, "WxGaugeProgress", {12, 129}, {409, 26}, "", wxGA_HORIZONTAL},
        {1003, "wxEditLog", {12, 8}, {409, 115}, nullptr, wxTE_READONLY | wxTE_MULTILINE},
        {1002, "WxBtnScan", {12, 167}, {196, 29}, "Scan For Devices", 0},
    };
    wxWindowList children = dialog->GetChildren();
    ASSERT_EQ(children.GetCount(), std::size(cases));
    int index = 0;
    for (const ControlCase& c : cases) {
        wxWindow* window = children[index++];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(window->GetId(), c.id) << "creation order";
        EXPECT_EQ(window->GetName(), c.name);
        EXPECT_EQ(window->GetPosition(), c.position);
#ifdef __WXMSW__
        // Windows gives a drop-down list the height its font needs.
        if (dynamic_cast<wxComboBox*>(window) != nullptr) {
            EXPECT_EQ(window->GetSize().x, c.size.x);
        } else {
            EXPECT_EQ(window->GetSize(), c.size);
        }
#else
        EXPECT_EQ(window->GetSize(), c.size);
#endif
        EXPECT_EQ(window->GetWindowStyleFlag() & c.style, c.style);
        if (auto* button = dynamic_cast<wxButton*>(window)) {
            EXPECT_EQ(button->GetLabel(), c.label);
        }
    }
}

TEST_F(WindowTest, ControlsStartEmpty) {
    auto* gauge = control<wxGauge>(dialog, 1004);
    EXPECT_EQ(gauge->GetRange(), 100);
    EXPECT_EQ(gauge->GetValue(), 0);
    EXPECT_TRUE(gauge->IsVertical() == false);

    auto* devices = control<wxComboBox>(dialog, 1005);
    if (devices->IsListEmpty()) {
        EXPECT_EQ(devices->GetValue(), "") << "shows no text, not \"Select Device\"";
        EXPECT_EQ(devices->GetSelection(), wxNOT_FOUND);
    }

    auto* log = control<wxTextCtrl>(dialog, 1003);
    EXPECT_FALSE(log->IsEditable());
    EXPECT_TRUE(log->IsMultiLine());
    const wxFont font = log->GetFont();
    EXPECT_EQ(font.GetPointSize(), 9);
    EXPECT_EQ(font.GetWeight(), wxFONTWEIGHT_BOLD);
}

TEST_F(WindowTest, TypingIntoTheLogChangesNothing) {
    auto* log = control<wxTextCtrl>(dialog, 1003);
    const wxString before = log->GetValue();
    dialog->Raise();
    log->SetFocus();
    settle();
    wxUIActionSimulator keyboard;
    keyboard.Text("typed");
    keyboard.Char(WXK_BACK);
    settle(20);
    EXPECT_EQ(log->GetValue(), before);

    // The same keys do reach an editable control, so the check above means something.
    auto* editable = new wxTextCtrl(dialog, wxID_ANY, "", wxPoint(0, 0), wxSize(100, 25));
    editable->SetFocus();
    settle();
    keyboard.Text("typed");
    settle(20);
    const wxString reached = editable->GetValue();
    editable->Destroy();
    // Under wine, simulated keys reach no control at all: nothing was shown then.
    if (reached.empty()) GTEST_SKIP() << "simulated keys reach no control on this display";
    EXPECT_EQ(reached, "typed");
}

TEST_F(WindowTest, BannerComesFirst) {
    const std::vector<std::string> lines = logLines(dialog);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "VORNA CONFIGURATION TOOL");
    EXPECT_EQ(lines[1].rfind("https://", 0), 0u);
    EXPECT_EQ(lines[2], " ");
}

TEST_F(WindowTest, ClosingTheWindowEndsTheProgram) {
    wxTheApp->CallAfter([this] { dialog->Close(); });
    wxTheApp->OnRun();  // the event loop returns once the last window is gone
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    dialog = nullptr;
}

}  // namespace
