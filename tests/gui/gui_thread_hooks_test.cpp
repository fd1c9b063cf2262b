// The window's hooks called from a run on another thread reach the window only on
// the GUI thread, all of them and in order; on the GUI thread they go straight on.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/thread.h>

#include <string>
#include <thread>
#include <vector>

#include "gui/gui_thread_hooks.h"

namespace {

struct Window : ProgrammerHooks {
    void logMessage(const wxString& text) override { seen("log " + text.ToStdString()); }
    void clearLog() override { seen("clear"); }
    void addDevice(const wxString& text) override { seen("device " + text.ToStdString()); }
    void setProgress(std::int32_t value) override { seen("progress " + std::to_string(value)); }
    void setProgressRange(std::int32_t maximum) override { seen("range " + std::to_string(maximum)); }
    void phaseBegins(RunPhase phase) override { seen("phase " + std::to_string(static_cast<int>(phase))); }
    void yieldToUi() override { seen("yield"); }

    void seen(const std::string& what) {
        calls.push_back(what);
        if (!wxThread::IsMain()) ++offTheGuiThread;
    }
    std::vector<std::string> calls;
    int offTheGuiThread = 0;
};

void runSomeHooks(ProgrammerHooks& hooks) {
    hooks.clearLog();
    hooks.addDevice("Vorna Kintex 7 FPGA Module  1");
    hooks.phaseBegins(RunPhase::Verify);
    hooks.setProgressRange(1000);
    hooks.logMessage("Verifying image...");
    hooks.yieldToUi();
    hooks.setProgress(1000);
}

const std::vector<std::string> kCalls = {"clear", "device Vorna Kintex 7 FPGA Module  1", "phase 3",
                                         "range 1000", "log Verifying image...", "progress 1000"};

TEST(GuiThreadHooks, FromAnotherThreadTheyReachTheWindowOnlyOnTheGuiThreadInOrder) {
    Window window;
    wxEvtHandler queue;
    GuiThreadHooks hooks(window, queue);
    std::thread run([&hooks] {
        for (int i = 0; i < 100; ++i) runSomeHooks(hooks);
    });
    run.join();
    EXPECT_TRUE(window.calls.empty()) << "nothing reaches the window before the GUI thread takes it";
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(window.calls.size(), 100 * kCalls.size());
    for (std::size_t i = 0; i < window.calls.size(); ++i) EXPECT_EQ(window.calls[i], kCalls[i % kCalls.size()]);
    EXPECT_EQ(window.offTheGuiThread, 0);
}

TEST(GuiThreadHooks, OnTheGuiThreadTheyGoStraightOn) {
    Window window;
    wxEvtHandler queue;
    GuiThreadHooks hooks(window, queue);
    runSomeHooks(hooks);
    std::vector<std::string> expected = kCalls;
    expected.insert(expected.begin() + 5, "yield");
    EXPECT_EQ(window.calls, expected);
}

}  // namespace
