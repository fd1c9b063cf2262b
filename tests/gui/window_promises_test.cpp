// What the window promises whatever ends a run: the bytes after the image in its last
// sector kept (written back, or from the journal by the next run), the lines of a stop
// left where they are seen, what the flash holds after a failure, Out.bin whole or
// as it was, an oversized file refused with its size, a held module refused at once.
#include <wx/filedlg.h>
#include <wx/modalhook.h>
#include <wx/testing.h>
#include <wx/timer.h>

#ifdef _WIN32
#include <wx/msw/wrapwin.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>

#include "d2xx/ftd2xx_api.h"
#include "engine/image.h"
#include "engine/kept_journal.h"
#include "tests/gui/window.h"
#include "tests/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// A 150,000-byte image: three sectors, the tail of the last (0x0249f0-0x02ffff) kept.
constexpr std::size_t kImageSize = 150000;
constexpr std::size_t kFlashSize = 16 << 20;
constexpr std::uint8_t kOld = 0x5a;  // what the flash held before
const std::string kTail = "46608 bytes";
const std::string kTailRange = "0x0249f0-0x02ffff";
const std::string kJournalName = "module-VK000001A-flash-20ba18100000-usb-00001021.kept";
const std::string kLostLine =
    "The flash at 0x000000-0x02ffff may hold part of the image and partly erased data, the rest of it is as it was: "
    "press Program Flash again once the module is back...";

bool has(const Strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string keptLine() {
    return "The " + kTail + " kept (" + kTailRange + ") may be erased and are not written back: they are saved in " +
           (kept_journal::folder() / kJournalName).string() + ", and the next run on this module writes them back...";
}

std::string restoredLine() {
    return "A run on this module that did not end kept " + kTail + " (" + kTailRange + ") in " +
           (kept_journal::folder() / kJournalName).string() + ": they are written back from it...";
}

bool journalLeft() {
    std::error_code error;
    return !std::filesystem::is_empty(kept_journal::folder(), error) && !error;
}

class Promises : public WindowTest {
protected:
    void configure() override {
        plugThroughAFile();
        image.resize(kImageSize);
        for (std::size_t i = 0; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + i / 256 + 1);
        writeBytes(dir / "design.bin", image);
        if (!flashInMemory) writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOld));
    }
    void TearDown() override {
        test_platform::unsetVariable("VORNA_SIM_UNDERWAY");
        std::error_code ignored;
        std::filesystem::remove_all(kept_journal::folder(), ignored);
        WindowTest::TearDown();
    }

    void load(const std::filesystem::path& path) {
        wxTEST_DIALOG(press(dialog, 1006), wxExpectModal<wxFileDialog>(path.string()));
    }

    // `action` runs once, at the run's first yield after the log shows a line that
    // begins with `start`.
    void onceLogShows(const std::string& start, std::function<void()> action) {
        auto* log = control<wxTextCtrl>(dialog, 1003);
        log->Bind(wxEVT_TEXT, [this, start, action](wxCommandEvent& event) {
            event.Skip();
            const Strings lines = logLines(dialog);
            if (triggered || lines.empty() || lines.back().rfind(start, 0) != 0) return;
            triggered = true;
            wxTheApp->CallAfter(action);
        });
    }

    // The window as a new process starts it: the emulator too, with `faults`.
    void startAgain(const std::string& newFaults) {
        dialog->Destroy();
        settle();
        test_platform::setVariable("VORNA_SIM_FAULTS", newFaults);
        test_platform::resetEmulator();
        startWindow();
    }

    Bytes flash() const { return readBytes(dir / "flash" / "flash0.bin"); }
    // "" when the flash holds the image and, after it, what it held before.
    std::string writtenAndKept() const {
        Bytes wanted(kFlashSize, kOld);
        std::copy(image.begin(), image.end(), wanted.begin());
        return firstDifference(flash(), wanted);
    }
    // "" when every byte past the image is as it was.
    std::string keptAfterImage() const {
        return firstDifference(flash(), Bytes(kFlashSize, kOld), kImageSize);
    }

    Bytes image;
    bool triggered = false;
};

// A module unplugged during the run: the failed run says where the kept bytes wait and
// what the flash holds, and the window stays open although a close was asked during the
// run; plugged back, the next Program in the same window is unplugged again as it writes
// them back, and says so; the one after writes them back.
struct Unplug {
    const char* name;
    const char* phaseLine;
    const char* holds;  // what the failed run says the flash holds
};

void PrintTo(const Unplug& unplug, std::ostream* out) { *out << unplug.name; }

class Unplugged : public Promises, public ::testing::WithParamInterface<Unplug> {};

TEST_P(Unplugged, TheRunSaysWhatTheFlashHoldsAndTheNextRunsRestoreTheTail) {
    load(dir / "design.bin");
    onceLogShows(GetParam().phaseLine, [this] {
        dialog->Close();
        replaceFile(plugs, "\n");
    });
    Strings lines = linesAddedByPressing(dialog, 1007);
    EXPECT_TRUE(has(lines, "Closing when the run has finished...")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, keptLine())) << ::testing::PrintToString(lines);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], GetParam().holds);
    EXPECT_EQ(lines[lines.size() - 2], "Programming failed...");
    EXPECT_EQ(lines.back(), "The run did not end well, so the window stays open to show what the flash holds: close "
                            "it again to end the program...");
    EXPECT_FALSE(wxPendingDelete.Member(dialog));
    EXPECT_TRUE(journalLeft());

    replaceFile(plugs, "1 \n");
    press(dialog, 1002);
    triggered = false;
    onceLogShows("A run on this module that did not end", [this] { replaceFile(plugs, "\n"); });
    lines = linesAddedByPressing(dialog, 1007);
    EXPECT_TRUE(has(lines, "The " + kTail + " that run kept (" + kTailRange + ") are not all written back: they stay "
                           "saved in " + (kept_journal::folder() / kJournalName).string() +
                           ", and the next run on this module writes them back..."))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "The image was not written; where the bytes an earlier run kept go back, the flash may be "
                           "partly erased or written, the rest of it is as it was: press Program Flash again once "
                           "the module is back..."));
    EXPECT_TRUE(journalLeft());

    replaceFile(plugs, "1\n");
    press(dialog, 1002);
    lines = linesAddedByPressing(dialog, 1007);
    EXPECT_TRUE(has(lines, restoredLine())) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Programming completed...");
    EXPECT_EQ(writtenAndKept(), "");
    EXPECT_FALSE(journalLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Phases, Unplugged,
    ::testing::Values(Unplug{"InTheProgramming", "Programming flash...", kLostLine.c_str()},
                      Unplug{"InTheVerify", "Verifying image...",
                             "The image was written to 0x000000-0x02ffff but not read back: press Program Flash again "
                             "to check it once the module is back..."}),
    [](const ::testing::TestParamInfo<Unplug>& info) { return std::string(info.param.name); });

// The power fails in the last sector's erase, the one holding the kept tail: the run
// says so, and a new window's run puts the tail back from the journal, weak bits gone.
TEST_F(Promises, APowerCutInTheLastSectorsEraseIsSaidAndANewWindowRestoresTheTail) {
    // Where the last sector's erase runs, from an uncut run's log of the emulator.
    const std::filesystem::path underway = dir / "underway.txt";
    test_platform::setVariable("VORNA_SIM_UNDERWAY", underway.string());
    test_platform::resetEmulator();
    load(dir / "design.bin");
    press(dialog, 1007);
    ASSERT_EQ(logLines(dialog).back(), "Programming completed...");
    test_platform::unsetVariable("VORNA_SIM_UNDERWAY");
    std::uint64_t lastStart = 0, lastEnd = 0;
    double share = 0;
    std::ifstream in(underway);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::uint64_t call = 0;
        int channel = 0;
        std::string operation;
        double passed = 0;
        if (!(fields >> call >> channel >> operation >> passed) || operation != "erase") continue;
        if (passed < share || lastStart == 0) lastStart = call;
        share = passed;
        lastEnd = call;
    }
    ASSERT_GT(lastEnd, lastStart);

    writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOld));
    ASSERT_NO_FATAL_FAILURE(startAgain("power#" + std::to_string((lastStart + lastEnd) / 2)));
    load(dir / "design.bin");
    Strings lines = linesAddedByPressing(dialog, 1007);
    EXPECT_TRUE(has(lines, keptLine())) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, kLostLine)) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Programming failed...");
    const Bytes stats = readBytes(dir / "stats.json");
    EXPECT_NE(std::string(stats.begin(), stats.end()).find("\"power_cut\": {\"during\": \"erase\""), std::string::npos);
    EXPECT_NE(keptAfterImage(), "") << "the cut erase took part of the tail";

    ASSERT_NO_FATAL_FAILURE(startAgain(""));
    load(dir / "design.bin");
    lines = linesAddedByPressing(dialog, 1007);
    EXPECT_TRUE(has(lines, restoredLine())) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Programming completed...");
    EXPECT_EQ(writtenAndKept(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "flash" / "flash0.weak")) << "no weak bit is left";
    EXPECT_FALSE(journalLeft());
}

// Another program holds the module's channel: Program says so in one line, after the
// Scan that saw it, and touches nothing; held only after the Scan, the run says why.
TEST_F(Promises, AModuleAnotherProgramHoldsIsRefusedInOneLine) {
    void* sim = test_platform::loadedD2xx();
    ASSERT_NE(sim, nullptr);
    const auto open = reinterpret_cast<FT_Open_fn>(test_platform::symbolOf(sim, "FT_Open"));
    const auto close = reinterpret_cast<FT_Close_fn>(test_platform::symbolOf(sim, "FT_Close"));
    FT_HANDLE held = nullptr;
    ASSERT_EQ(open(0, &held), FT_OK);
    press(dialog, 1002);
    load(dir / "design.bin");
    EXPECT_EQ(linesAddedByPressing(dialog, 1007),
              Strings{"Module 0 (serial VK000001A) is in use by another program: close it and press Scan, nothing "
                      "was programmed..."});
    close(held);
    // Free at the Scan, held at Program: the run's open fails, and the reason is the
    // module's, nothing erased.
    press(dialog, 1002);
    ASSERT_EQ(open(0, &held), FT_OK);
    const Strings lines = linesAddedByPressing(dialog, 1007);
    close(held);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "The module stopped answering or could not be opened: is it plugged in and "
                                       "powered, and free of other programs? Press Scan to look again");
    EXPECT_EQ(lines.back(), "Programming failed...");
    EXPECT_EQ(flash(), Bytes(kFlashSize, kOld));
    EXPECT_FALSE(journalLeft());
}

// A file past the largest image is refused with its own size; the image loaded before
// stays and is the one programmed.
TEST_F(Promises, AnOversizedFileIsRefusedWithItsSizeAndTheEarlierImageStays) {
    load(dir / "design.bin");
    {
        std::ofstream(dir / "huge.bin", std::ios::binary) << "huge";
    }
    std::filesystem::resize_file(dir / "huge.bin", std::uintmax_t{kImageBufferSize} + 1);
    load(dir / "huge.bin");
    const Strings lines = logLines(dialog);
    EXPECT_EQ(lines.back(), "The selected file is 134,217,729 bytes, more than the 134,217,728 bytes an image file "
                            "may hold: it is not loaded, the image loaded before stays...");
    press(dialog, 1007);
    EXPECT_EQ(logLines(dialog).back(), "Programming completed...");
    EXPECT_EQ(writtenAndKept(), "");
}

#ifdef _WIN32
// Windows asks before it logs off: during a run the window refuses, stops the run at a
// safe point with the tail kept and stays open; asked again once idle, it closes.
TEST_F(Promises, ALogOffDuringARunIsRefusedAndStopsTheRunSafely) {
    load(dir / "design.bin");
    const HWND window = static_cast<HWND>(dialog->GetHWND());
    LRESULT answer = TRUE;
    onceLogShows("Programming flash...", [window, &answer] {
        answer = SendMessage(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    });
    const Strings lines = linesAddedByPressing(dialog, 1007);
    EXPECT_EQ(answer, FALSE) << "the log-off waits for the run";
    EXPECT_TRUE(has(lines, "The session is ending: the run stops at a safe point, and the window stays open to show "
                           "what the flash holds..."))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "Stopped on request..."));
    EXPECT_EQ(lines.back(), "The session is ending: close this window, then log off or shut down again...");
    EXPECT_EQ(keptAfterImage(), "");
    EXPECT_FALSE(journalLeft());

    EXPECT_EQ(SendMessage(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE) << "an idle window lets it go";
    settle();
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    dialog = nullptr;
}
#endif

#ifndef _WIN32  // signals, and a file size limit standing in for a full disk

// A verification whose Out.bin cannot be written whole leaves the one from before as
// it was, and no temporary file.
class FullDisk : public Promises {
protected:
    void configure() override {
        flashInMemory = true;  // the flash file would meet the limit too
        Promises::configure();
    }
};

TEST_F(FullDisk, OutBinIsWrittenWholeOrLeftAsItWas) {
    const std::string before = "the read-back of an earlier run";
    writeBytes(dir / "Out.bin", Bytes(before.begin(), before.end()));
    load(dir / "design.bin");
    // Room for the journal of the kept bytes, not for the read-back.
    constexpr rlim_t kRoom = 131072;
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto oldAction = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kRoom, previous.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Strings lines = linesAddedByPressing(dialog, 1007);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldAction);
    EXPECT_TRUE(has(lines, "Unable to write Out.bin (File too large), the read-back was not saved..."))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Programming completed...") << "the flash holds the image, verified";
    EXPECT_EQ(readBytes(dir / "Out.bin"), Bytes(before.begin(), before.end()));
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().find("Out.bin."), std::string::npos) << entry.path();
    }
    // With room again, the next run's Out.bin is its read-back, whole.
    press(dialog, 1007);
    EXPECT_EQ(readBytes(dir / "Out.bin"), image);
}

// A stop by SIGTERM or SIGHUP in each phase of a run: the tail is kept, no journal is
// left, the window stays open with the stop's lines, which standard error carries too,
// and a second signal closes it.
struct SignalStop {
    const char* name;
    const char* phaseLine;  // the signal comes at the first yield after it
    int signal;
    bool atOnce = false;    // as the line is logged instead, wherever that is
};

void PrintTo(const SignalStop& stop, std::ostream* out) { *out << stop.name; }

class StopBySignal : public Promises, public ::testing::WithParamInterface<SignalStop> {};

TEST_P(StopBySignal, KeepsTheTailAndShowsItsLinesUntilClosed) {
    load(dir / "design.bin");
    const int number = GetParam().signal;
    if (GetParam().atOnce) {
        const std::string start = GetParam().phaseLine;
        control<wxTextCtrl>(dialog, 1003)->Bind(wxEVT_TEXT, [this, start, number](wxCommandEvent& event) {
            event.Skip();
            const Strings lines = logLines(dialog);
            if (!triggered && !lines.empty() && lines.back().rfind(start, 0) == 0) triggered = (std::raise(number), true);
        });
    } else {
        onceLogShows(GetParam().phaseLine, [number] { std::raise(number); });
    }
    ::testing::internal::CaptureStderr();
    const Strings lines = linesAddedByPressing(dialog, 1007);
    const std::string echoed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines.back(), "The session is ending: close this window to end the program (a second SIGTERM or SIGHUP "
                            "closes it too)...")
        << ::testing::PrintToString(lines);
    std::string shown;
    for (const std::string& line : lines) shown += line + "\n";
    EXPECT_EQ(echoed, shown) << "the run's lines go to standard error too";
    EXPECT_EQ(keptAfterImage(), "");
    EXPECT_FALSE(journalLeft());
    EXPECT_FALSE(wxPendingDelete.Member(dialog)) << "the window stays open";

    std::raise(number);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (wxTopLevelWindows.GetCount() > 0 && std::chrono::steady_clock::now() < deadline) settle(1);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u) << "the second signal closes it";
    dialog = nullptr;
}

// Once a signal left the window open, the next one during a later run stops that run
// and closes the window as it ends.
TEST_F(Promises, ASignalDuringALaterRunClosesTheWindowAsItEnds) {
    load(dir / "design.bin");
    onceLogShows("Erasing flash sectors...", [] { std::raise(SIGTERM); });
    press(dialog, 1007);
    ASSERT_FALSE(wxPendingDelete.Member(dialog));
    triggered = false;
    onceLogShows("Programming flash...", [] { std::raise(SIGTERM); });
    ::testing::internal::CaptureStderr();
    const Strings lines = linesAddedByPressing(dialog, 1007);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(lines, "The session is ending: the run stops at a safe point, then the window closes..."))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(wxPendingDelete.Member(dialog));
    settle();
    dialog = nullptr;
    EXPECT_EQ(keptAfterImage(), "");
    EXPECT_FALSE(journalLeft());
}

// A signal, or a close, while the file dialog is open ends the dialog first, then
// closes the window: never inside the dialog's own loop.
// How the dialog is ended: one signal or close, or two at once.
struct Ending {
    const char* name;
    std::vector<std::string> steps;  // "signal" or "close", one after the other
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class FileDialogOpen : public Promises, public ::testing::WithParamInterface<Ending> {};

TEST_P(FileDialogOpen, EndsTheDialogThenClosesTheWindow) {
    class LetItShow : public wxModalDialogHook {
    public:
        explicit LetItShow(wxWindow* window) : main(window) { Register(); }
        ~LetItShow() override { Unregister(); }
        int Enter(wxDialog* shown) override {
            dialog = shown;
            return wxID_NONE;  // the real dialog, its own loop
        }
        void Exit(wxDialog*) override {
            dialog = nullptr;
            mainStood = wxTopLevelWindows.Find(main) != nullptr && !wxPendingDelete.Member(main);
        }
        wxWindow* main;
        wxDialog* dialog = nullptr;
        bool mainStood = false;  // the window was whole as the file dialog's loop ended
    } hook(dialog);
    wxTimer end, fallback;
    const std::vector<std::string> steps = GetParam().steps;
    end.Bind(wxEVT_TIMER, [this, steps](wxTimerEvent&) {
        for (const std::string& step : steps) {
            if (step == "signal") {
                std::raise(SIGTERM);
                // The window's own watch for it, now rather than at its next tick.
                wxTimerEvent tick;
                tick.SetEventType(wxEVT_TIMER);
                dialog->GetEventHandler()->ProcessEvent(tick);
            }
            if (step == "close") dialog->Close();
        }
    });
    // Should the window not end the dialog, the test does, rather than hang.
    bool endedByTest = false;
    fallback.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (hook.dialog != nullptr && hook.dialog->IsModal()) hook.dialog->EndModal(wxID_CANCEL), endedByTest = true;
    });
    end.StartOnce(100);
    fallback.StartOnce(5000);
    press(dialog, 1006);
    EXPECT_FALSE(endedByTest) << "the window ended the file dialog";
    EXPECT_TRUE(hook.mainStood) << "the window was destroyed inside the file dialog's loop";
    settle();
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    dialog = nullptr;
}

INSTANTIATE_TEST_SUITE_P(SignalOrClose, FileDialogOpen,
                         ::testing::Values(Ending{"Signal", {"signal"}}, Ending{"Close", {"close"}},
                                           Ending{"SignalThenClose", {"signal", "close"}},
                                           Ending{"CloseThenClose", {"close", "close"}}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(EachPhase, StopBySignal,
                         ::testing::Values(SignalStop{"TermBeforeTheErase", "Keeping the ", SIGTERM},
                                           SignalStop{"TermInTheErase", "Erasing flash sectors...", SIGTERM},
                                           SignalStop{"TermInTheProgramming", "Programming flash...", SIGTERM},
                                           SignalStop{"TermInTheVerify", "Verifying image...", SIGTERM},
                                           SignalStop{"HupBeforeTheErase", "Keeping the ", SIGHUP},
                                           SignalStop{"HupInTheErase", "Erasing flash sectors...", SIGHUP},
                                           SignalStop{"HupInTheProgramming", "Programming flash...", SIGHUP},
                                           SignalStop{"HupInTheVerify", "Verifying image...", SIGHUP},
                                           SignalStop{"TermAfterTheLastYield", "Programming completed...", SIGTERM,
                                                      true}),
                         [](const ::testing::TestParamInfo<SignalStop>& info) { return std::string(info.param.name); });

#endif

}  // namespace
