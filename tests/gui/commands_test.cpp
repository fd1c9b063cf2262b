// The window's commands against the emulated module: start-up, Scan, Load, Program.
#include <wx/filedlg.h>
#include <wx/modalhook.h>
#include <wx/testing.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>

#include "d2xx/ftd2xx_api.h"
#include "tests/engine/image_files.h"
#include "tests/gui/window.h"
#include "tests/test_files.h"

namespace {

using Strings = std::vector<std::string>;
const std::string kA = "Vorna Kintex 7 FPGA Module A";
const std::string kB = "Vorna Kintex 7 FPGA Module B";
const std::string kItem0 = "Vorna Kintex 7 FPGA Module  0";
const Strings kBanner = {"VORNA CONFIGURATION TOOL", "https://vorna.example", " "};

wxComboBox* deviceList(wxWindow* dialog) {
    return control<wxComboBox>(dialog, 1005);
}

std::vector<std::uint8_t> writeImage(const std::filesystem::path& path, std::size_t size) {
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(size));
    return image;
}

TEST_F(WindowTest, StartupShowsTheBannerAndSelectsTheModule) {
    EXPECT_EQ(logLines(dialog), kBanner);
    EXPECT_EQ(deviceItems(dialog), Strings{kItem0});
    EXPECT_EQ(deviceList(dialog)->GetSelection(), 0);
    EXPECT_EQ(deviceList(dialog)->GetValue(), kItem0);
}

class TwoModules : public WindowTest {
    void configure() override { devices = kA + ";" + kB + ";" + kA + ";" + kB; }
};

TEST_F(TwoModules, ScanKeepsOneListAndSelectsTheFirst) {
    const Strings items = {kItem0, "Vorna Kintex 7 FPGA Module  2"};
    EXPECT_EQ(deviceItems(dialog), items);
    EXPECT_EQ(deviceList(dialog)->GetSelection(), 0);
    deviceList(dialog)->SetSelection(1);
    press(dialog, 1002);
    press(dialog, 1002);
    EXPECT_EQ(deviceItems(dialog), items);
    EXPECT_EQ(deviceList(dialog)->GetSelection(), 0);
    EXPECT_EQ(logLines(dialog), kBanner);
}

class UnpluggedAfterStart : public WindowTest {
    // Start-up's scan makes the first two D2XX calls; the module is gone after them.
    void configure() override { faults = "unplug#3"; }
};

TEST_F(UnpluggedAfterStart, ScanEmptiesTheList) {
    EXPECT_EQ(deviceItems(dialog), Strings{kItem0});
    press(dialog, 1002);
    EXPECT_TRUE(deviceItems(dialog).empty());
    EXPECT_EQ(deviceList(dialog)->GetSelection(), wxNOT_FOUND);
    Strings expected = kBanner;
    expected.push_back("No module found: connect one and press Scan again");
    EXPECT_EQ(logLines(dialog), expected);
}

class OtherDevices : public WindowTest {
    void configure() override { devices = "USB <-> Serial Converter A;USB <-> Serial Converter B;" + kA + ";" + kB; }
};

TEST_F(OtherDevices, ScanSaysWhatIsNoModuleAndWhatIsInUse) {
    void* sim = test_platform::loadedD2xx();
    ASSERT_NE(sim, nullptr);
    const auto open = reinterpret_cast<FT_Open_fn>(test_platform::symbolOf(sim, "FT_Open"));
    const auto close = reinterpret_cast<FT_Close_fn>(test_platform::symbolOf(sim, "FT_Close"));
    FT_HANDLE held = nullptr;
    ASSERT_EQ(open(2, &held), FT_OK);  // another program has the module's channel A
    EXPECT_EQ(linesAddedByPressing(dialog, 1002), (Strings{"Found \"USB <-> Serial Converter A\", which is not a Vorna module",
                              "Found \"USB <-> Serial Converter B\", which is not a Vorna module",
                              "Module 0 (serial VK000002A) is in use by another program: close it to program this "
                              "module"}));
    close(held);
}

// The kernel's serial driver holds both channels: FTDI's library lists them without a
// name. The start-up lines stay as they are; the Scan the user presses says why.
class HeldBySerialDriver : public WindowTest {
    void configure() override { test_platform::setVariable("VORNA_SIM_SERIAL_DRIVER", "bound"); }
    void TearDown() override {
        test_platform::unsetVariable("VORNA_SIM_SERIAL_DRIVER");
        WindowTest::TearDown();
    }
};

TEST_F(HeldBySerialDriver, ScanSaysTheChannelsCannotBeRead) {
    EXPECT_TRUE(deviceItems(dialog).empty());
    EXPECT_EQ(linesAddedByPressing(dialog, 1002),
              (Strings{"No module found, but 2 FTDI channel(s) cannot be read: another program has them open, or "
                       "the kernel's serial driver (ftdi_sio) holds them"}));
}

class FailingScan : public WindowTest {
    void configure() override { faults = "FT_CreateDeviceInfoList#1=4"; }
};

TEST_F(FailingScan, StartupSaysInitializationFailed) {
    Strings expected = kBanner;
    expected.push_back("FT_CreateDeviceInfoList failed...");
    expected.push_back("Initialization failed");
    EXPECT_EQ(logLines(dialog), expected);
    EXPECT_TRUE(deviceItems(dialog).empty());
}

// Runs only where no D2XX library can be found (its own CTest entry).
TEST(WithoutLibrary, StartupSaysTheLibraryIsMissing) {
    if (test_platform::d2xxReachable()) GTEST_SKIP() << "a D2XX library is on the loader's path";
    ASSERT_TRUE(wxGetApp().OnInit());
    wxWindow* dialog = wxTheApp->GetTopWindow();
    Strings expected = kBanner;
    expected.push_back(std::string("Error : Unable to load ") + test_platform::kD2xxName + "..");
#ifdef _WIN32
    expected.push_back("Error : Install FTDI's D2XX driver (it puts Ftd2xx.dll into the system folder)..");
#else
    expected.push_back("Error : Install FTDI's D2XX driver, or Debian's libftdi1 for the D2XX library that comes "
                       "with this program..");
#endif
    expected.push_back(
        "Error : FT_GetDeviceInfoList is not available, the D2XX library is not loaded..");
    expected.push_back("Initialization failed");
    EXPECT_EQ(logLines(dialog), expected);
    press(dialog, 1007);  // Program with nothing listed refuses in one line
    EXPECT_EQ(logLines(dialog).size(), expected.size() + 1);
    dialog->Destroy();
    settle();
}

// Answers any modal dialog with Cancel at once, and counts them.
class UnexpectedModals : public wxModalDialogHook {
public:
    UnexpectedModals() { Register(); }
    ~UnexpectedModals() override { Unregister(); }
    int Enter(wxDialog*) override { return ++shown, wxID_CANCEL; }
    void Exit(wxDialog*) override {}
    int shown = 0;
};

class ProgramWindow : public WindowTest {
protected:
    void loadThroughTheDialog(const std::filesystem::path& path) {
        wxTEST_DIALOG(press(dialog, 1006), wxExpectModal<wxFileDialog>(path.string()));
    }
};

TEST_F(ProgramWindow, LoadAndProgramFromTheWindow) {
    const auto image = writeImage(dir / "design.bin", 70000);
    writeBytes(dir / "flash" / "flash0.bin", std::vector<std::uint8_t>(16 << 20, 0x5A));  // other data
    loadThroughTheDialog(dir / "design.bin");
    EXPECT_EQ(logLines(dialog).back(), "File selected \"design.bin\"");

    press(dialog, 1007);
    const Strings lines = logLines(dialog);
    EXPECT_EQ(lines.back(), "Programming completed...");
    // The gauge runs over the image and the bytes kept after it in its last sector.
    auto* gauge = control<wxGauge>(dialog, 1004);
    EXPECT_EQ(gauge->GetRange(), 0x20000);
    EXPECT_EQ(gauge->GetValue(), 0x20000);
    EXPECT_EQ(deviceItems(dialog), Strings{kItem0}) << "the final scan rebuilds the list";
    EXPECT_EQ(deviceList(dialog)->GetSelection(), 0);
    const auto flash = readBytes(dir / "flash" / "flash0.bin");
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 70000, flash.end(), [](std::uint8_t b) { return b == 0x5A; }))
        << "the bytes after the image, in its last sector too, are as they were";
    EXPECT_EQ(readBytes(dir / "Out.bin"), image);
}

// Chooses a file, and notes the filters the dialog offered.
class ChooseFileSeeingFilters : public wxExpectModal<wxFileDialog> {
public:
    ChooseFileSeeingFilters(const wxString& path, wxString& wildcard, int& index)
        : wxExpectModal<wxFileDialog>(path), wildcard(wildcard), index(index) {}

protected:
    int OnInvoked(wxFileDialog* files) const override {
        wildcard = files->GetWildcard();
        index = files->GetFilterIndex();
        return wxExpectModal<wxFileDialog>::OnInvoked(files);
    }

private:
    wxString& wildcard;
    int& index;
};

TEST_F(ProgramWindow, ABitstreamIsDescribedAndItsDataProgrammed) {
    const std::vector<std::uint8_t> data = image_files::configurationData(std::vector<std::uint8_t>(5000, 0x3C));
    const std::vector<std::uint8_t> bit = image_files::bitstream(data);
    std::ofstream(dir / "design.bit", std::ios::binary)
        .write(reinterpret_cast<const char*>(bit.data()), static_cast<std::streamsize>(bit.size()));
    wxString wildcard;
    int index = -1;
    wxTEST_DIALOG(press(dialog, 1006), ChooseFileSeeingFilters((dir / "design.bit").string(), wildcard, index));
    EXPECT_EQ(wildcard,
              "Images (*.bit;*.mcs;*.hex;*.bin)|*.bit;*.BIT;*.mcs;*.MCS;*.hex;*.HEX;*.bin;*.BIN|"
              "Binary Files (*.bin)|*.bin|All Files (*.*)|*.*");
    EXPECT_EQ(index, 0);
    // The load names the device and the bus width; the run says what the FPGA will
    // configure before its verdict.
    auto lines = logLines(dialog);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "Xilinx bitstream, design top;UserID=0XFFFFFFFF;Version=2022.2, part 7k325tffg900, "
              "2026/12/01 10:31:07, 5,288 bytes");
    EXPECT_EQ(lines.back(), "Bitstream: XC7K325T, x1 (0x0b), 5,224 bytes");
    press(dialog, 1007);
    lines = logLines(dialog);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "The FPGA will configure XC7K325T 'top' in x1 from 0x000000");
    EXPECT_EQ(lines.back(), "Programming completed...");
    // The window let the control line fall: the module's FPGA configured from the flash.
    const auto boot = readBytes(dir / "flash" / "flash0.boot");
    EXPECT_EQ(std::string(boot.begin(), boot.end()),
              "{\"done\":true,\"from\":0,\"idcode\":\"0x03651093\",\"width\":1,\"fallback\":false,\"reason\":\"\"}\n");
    const auto flash = readBytes(dir / "flash" / "flash0.bin");
    ASSERT_GE(flash.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin()));
}

// A Vivado-style multiboot .mcs: a golden image at 0 that jumps to an x4 update at
// 8 MiB. The window programs both, says the FPGA will configure the update, and it does.
TEST_F(ProgramWindow, AMultibootMcsProgramsAndTheFpgaBootsItsUpdate) {
    const image_files::Design golden = image_files::goldenJumpingTo(0x800000);
    image_files::Design update;
    update.width = 4;
    const std::string hex = image_files::intelHex(
        {{0, image_files::configurationStream(golden)}, {0x800000, image_files::configurationStream(update)}});
    std::ofstream(dir / "multiboot.mcs", std::ios::binary) << hex;
    loadThroughTheDialog(dir / "multiboot.mcs");
    auto lines = logLines(dialog);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.rfind("Bitstream at 0x800000: XC7K325T, x4 (0x6b), ", 0) == 0;
                           }),
              lines.end())
        << "the load line names the device and the bus width";
    press(dialog, 1007);
    lines = logLines(dialog);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "The FPGA will configure XC7K325T in x4 from 0x800000 (the bitstream at 0x000000 jumps there)");
    EXPECT_EQ(lines.back(), "Programming completed...");
    const auto boot = readBytes(dir / "flash" / "flash0.boot");
    EXPECT_EQ(std::string(boot.begin(), boot.end()),
              "{\"done\":true,\"from\":8388608,\"idcode\":\"0x03651093\",\"width\":4,\"fallback\":false,"
              "\"reason\":\"\"}\n");
}

TEST_F(ProgramWindow, CancelledDialogKeepsTheImage) {
    writeImage(dir / "design.bin", 1000);
    loadThroughTheDialog(dir / "design.bin");
    const std::size_t linesBefore = logLines(dialog).size();
    wxTEST_DIALOG(press(dialog, 1006), wxExpectModal<wxFileDialog>(wxString(), wxID_CANCEL));
    EXPECT_EQ(logLines(dialog).size(), linesBefore);
    press(dialog, 1007);
    EXPECT_EQ(logLines(dialog).back(), "Programming completed...");
    EXPECT_EQ(readBytes(dir / "Out.bin").size(), 1000u);
}

TEST_F(ProgramWindow, ChosenFileThatVanishedBeforeLoading) {
    loadThroughTheDialog(dir / "gone.bin");
    const Strings lines = logLines(dialog);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "File selected \"gone.bin\"");
    EXPECT_EQ(lines.back(), "Unable to open the selected file...");
    press(dialog, 1007);
    EXPECT_EQ(logLines(dialog).back(),
              "No image is loaded: load a binary file first, nothing was programmed...");
}

TEST_F(ProgramWindow, PressesDuringARunAreIgnoredAndCloseWaits) {
    const auto image = writeImage(dir / "design.bin", 3000);
    loadThroughTheDialog(dir / "design.bin");
    // Delivered at the run's first yield, as a user's clicks would be.
    bool delivered = false;
    std::vector<bool> enabledDuringRun;
    wxTheApp->CallAfter([this, &delivered, &enabledDuringRun] {
        delivered = true;
        for (int id : {1002, 1006, 1007}) enabledDuringRun.push_back(control<wxButton>(dialog, id)->IsEnabled());
        enabledDuringRun.push_back(control<wxComboBox>(dialog, 1005)->IsEnabled());
        press(dialog, 1002);
        press(dialog, 1006);  // a file dialog here would fail the test: none is expected
        press(dialog, 1007);
        dialog->Close();
    });
    UnexpectedModals modals;
    const Strings lines = linesAddedByPressing(dialog, 1007);
    EXPECT_EQ(modals.shown, 0);
    ASSERT_TRUE(delivered) << "the presses arrive during the run";
    EXPECT_EQ(lines, (Strings{"Keeping the 62536 bytes after the image in its last sector (0x000bb8-0x00ffff): "
                              "read now, written back after the erase...",
                              "Closing when the run has finished...", "Erasing flash sectors...",
                              "Programming flash...", "Verifying image...", "Programming completed..."}));
    EXPECT_EQ(enabledDuringRun, std::vector<bool>(4, false)) << "Scan, Load, Program and the module list are disabled";
    EXPECT_TRUE(wxPendingDelete.Member(dialog))
        << "the close request is carried out once the run has ended";
    settle();
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    dialog = nullptr;
    const auto flash = readBytes(dir / "flash" / "flash0.bin");
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(ProgramWindow, ButtonsComeBackAfterARun) {
    writeImage(dir / "design.bin", 300);
    loadThroughTheDialog(dir / "design.bin");
    press(dialog, 1007);
    for (int id : {1002, 1006, 1007}) EXPECT_TRUE(control<wxButton>(dialog, id)->IsEnabled()) << id;
}

class FlippedByte : public ProgramWindow {
    void configure() override { faults = "flash:flip@10"; }
};

TEST_F(FlippedByte, OutBinIsNeverWrittenOverTheLoadedImage) {
    const auto image = writeImage(dir / "Out.bin", 1000);  // the user's image has that name
    loadThroughTheDialog(dir / "Out.bin");
    press(dialog, 1007);
    const Strings lines = logLines(dialog);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Out.bin is the loaded image file: the read-back is not written over it..."),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Programming failed..."), lines.end());
    EXPECT_EQ(readBytes(dir / "Out.bin"), image);
}

TEST_F(TwoModules, ProgramWritesTheSelectedModuleAndKeepsItSelected) {
    const auto image = writeImage(dir / "design.bin", 500);
    wxTEST_DIALOG(press(dialog, 1006), wxExpectModal<wxFileDialog>((dir / "design.bin").string()));
    deviceList(dialog)->SetSelection(1);
    press(dialog, 1007);
    EXPECT_EQ(logLines(dialog).back(), "Programming completed...");
    EXPECT_EQ(deviceItems(dialog).size(), 2u);
    EXPECT_EQ(deviceList(dialog)->GetSelection(), 1);
    const auto second = readBytes(dir / "flash" / "flash2.bin");
    ASSERT_GE(second.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), second.begin()));
    EXPECT_FALSE(std::filesystem::exists(dir / "flash" / "flash0.bin")) << "never opened";
}

}  // namespace

class ProtectedFlash : public ProgramWindow {
protected:
    void configure() override { faults = "flash:protect"; }
};

TEST_F(ProtectedFlash, IsRefusedBeforeAnythingIsErasedWithTheWayOut) {
    writeImage(dir / "design.bin", 3000);
    loadThroughTheDialog(dir / "design.bin");
    EXPECT_EQ(linesAddedByPressing(dialog, 1007), (Strings{"The flash is write-protected at 0x000000-0xffffff (status 0x5c), where the image goes: "
                              "nothing was erased; 'vornaflash unprotect' lifts the protection...",
                              "Programming failed..."}));
    const auto flash = readBytes(dir / "flash" / "flash0.bin");
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

class UnpluggedDuringARun : public ProgramWindow {
protected:
    void configure() override { faults = "unplug#200"; }
};

TEST_F(UnpluggedDuringARun, SaysSoAndGivesTheVerdict) {
    writeImage(dir / "design.bin", 3000);
    loadThroughTheDialog(dir / "design.bin");
    press(dialog, 1007);
    const Strings lines = logLines(dialog);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "The module stopped answering or could not be opened: is it plugged in and powered, and free of other "
              "programs? Press Scan to look again");
    EXPECT_EQ(lines.back(), "Programming failed...");
    EXPECT_TRUE(control<wxComboBox>(dialog, 1005)->IsEnabled()) << "the list comes back after the run";
}

// The module loses power during the run; once it is back, a second Program writes it.
class PowerCutDuringARun : public ProgramWindow {
protected:
    void configure() override {
        plugThroughAFile();
        faults = "module1:power#3000";  // in the first sector's erase
    }
};

TEST_F(PowerCutDuringARun, SaysTheRunFailedAndASecondProgramWritesTheModule) {
    const auto image = writeImage(dir / "design.bin", 200000);
    const std::vector<std::uint8_t> other(16 << 20, 0x5A);
    writeBytes(dir / "flash" / "flash0.bin", other);
    loadThroughTheDialog(dir / "design.bin");
    press(dialog, 1007);
    Strings lines = logLines(dialog);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3],
              "The module stopped answering or could not be opened: is it plugged in and powered, and free of other "
              "programs? Press Scan to look again");
    EXPECT_EQ(lines[lines.size() - 2],
              "The flash at 0x000000-0x03ffff may hold part of the image and partly erased data, the rest of it is as "
              "it was: press Program Flash again once the module is back...");
    EXPECT_EQ(lines.back(), "Programming failed...");
    const auto stats = readBytes(dir / "stats.json");
    EXPECT_NE(std::string(stats.begin(), stats.end()).find("\"power_cut\": {\"during\": \"erase\""), std::string::npos)
        << "the cut came during the erase";
    for (int id : {1002, 1006, 1007}) EXPECT_TRUE(control<wxButton>(dialog, id)->IsEnabled()) << id;
    EXPECT_TRUE(deviceItems(dialog).empty()) << "the scan after the run finds the module gone";

    replaceFile(plugs, "1 \n");  // power back: the module is there again, powered up afresh
    press(dialog, 1002);
    ASSERT_EQ(deviceItems(dialog), Strings{kItem0});
    press(dialog, 1007);
    EXPECT_EQ(logLines(dialog).back(), "Programming completed...") << ::testing::PrintToString(logLines(dialog));
    const auto flash = readBytes(dir / "flash" / "flash0.bin");
    ASSERT_EQ(flash.size(), other.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(std::equal(flash.begin() + 0x40000, flash.end(), other.begin() + 0x40000))
        << "nothing outside the image's sectors changed";
}

#ifndef _WIN32  // a Windows session ends through its own messages, not signals
namespace {

TEST_F(ProgramWindow, TheSessionEndingStopsARunSafelyAndKeepsTheWindowOpen) {
    // 200,000 bytes: four sectors; the logout comes before the first is erased.
    const auto image = writeImage(dir / "design.bin", 200000);
    writeBytes(dir / "flash" / "flash0.bin", std::vector<std::uint8_t>(16 << 20, 0x5A));
    loadThroughTheDialog(dir / "design.bin");
    wxTheApp->CallAfter([] { std::raise(SIGTERM); });  // at the run's first yield: a logout
    EXPECT_EQ(linesAddedByPressing(dialog, 1007),
              (Strings{"Keeping the 62144 bytes after the image in its last sector (0x030d40-0x03ffff): "
                       "read now, written back after the erase...",
                       "The session is ending: the run stops at a safe point, and the window stays open to show what "
                       "the flash holds...",
                       "Stopped on request before anything was erased...",
                       "The session is ending: close this window to end the program (a second SIGTERM or SIGHUP "
                       "closes it too)..."}));
    EXPECT_FALSE(wxPendingDelete.Member(dialog));
    const auto flash = readBytes(dir / "flash" / "flash0.bin");
    ASSERT_EQ(flash.size(), std::size_t{16 << 20});
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0x5A; }))
        << "nothing was erased";
}

TEST_F(WindowTest, TheSessionEndingClosesAnIdleWindow) {
    std::raise(SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (wxTopLevelWindows.GetCount() > 0 && std::chrono::steady_clock::now() < deadline) settle(1);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    dialog = nullptr;
}

}  // namespace
#endif
