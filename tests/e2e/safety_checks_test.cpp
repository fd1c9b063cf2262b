// The checks that keep a user's flash safe, at their edges and through whole runs:
// the protection refusal against the emulated flash's own protection, the verify at
// the first and last byte of an image and of a page, and stop requests.
#include <atomic>
#include <thread>

#include "engine/operations.h"
#include "tests/e2e/program_run.h"

namespace {

constexpr std::uint32_t kTopEightSectors = 0xF80000;  // BP2 alone: status 0x10

struct ProtectionCase {
    const char* name;
    const char* status;  // the flash's non-volatile status bits
    std::uint32_t imageSize;
    std::uint32_t offset;
    std::string faults;
    std::uint32_t result;
    std::string line;  // a line the run logs
};

void PrintTo(const ProtectionCase& c, std::ostream* out) { *out << c.name; }

class ProtectionRun : public ProgramRun,
                      public ::testing::WithParamInterface<std::tuple<ProtectionCase, bool>> {};

TEST_P(ProtectionRun, RefusesBeforeErasingOrProgramsWhatIsClear) {
    const auto& [c, fast] = GetParam();
    begin(c.faults);
    std::ofstream(dir / "flash" / "flash0.status") << c.status << "\n";
    const Bytes image = varied(c.imageSize);
    ASSERT_EQ(load(image), 0u);
    programmer->image().setAddress(c.offset);
    programmer->setRunPolicy({true, true});  // as the command line runs
    EXPECT_EQ(run(0, fast), c.result);
    EXPECT_TRUE(logHas(c.line)) << c.line;
    EXPECT_FALSE(programmer.channelOpen());
    const Bytes content = flash();
    ASSERT_EQ(content.size(), kFlashSize);
    if (c.result != 0) {
        std::vector<std::uint32_t> erased;
        std::vector<std::size_t> pages;
        commandsOnWire(erased, pages);
        EXPECT_TRUE(erased.empty() && pages.empty()) << "nothing was erased or programmed";
        EXPECT_TRUE(std::all_of(content.begin(), content.end(), [](std::uint8_t b) { return b == kOldContent; }));
        return;
    }
    EXPECT_TRUE(std::equal(image.begin(), image.end(), content.begin() + c.offset));
}

const ProtectionCase kProtectionCases[] = {
    {"top_range_image_ending_right_before_it", "0x10", kSectorSize, kTopEightSectors - kSectorSize, "", 0,
     "Programming completed..."},
    {"top_range_image_touching_its_first_byte", "0x10", kSectorSize + 1, kTopEightSectors - kSectorSize, "",
     kStatusProtected,
     "The flash is write-protected at 0xf80000-0xffffff (status 0x10), where the image goes: nothing was erased; "
     "'vornaflash unprotect' lifts the protection..."},
    {"bottom_range_image_starting_right_after_it", "0x30", kSectorSize, 0x80000, "", 0, "Programming completed..."},
    {"bottom_range_image_in_its_last_sector", "0x30", kSectorSize, 0x70000, "", kStatusProtected,
     "The flash is write-protected at 0x000000-0x07ffff (status 0x30), where the image goes: nothing was erased; "
     "'vornaflash unprotect' lifts the protection..."},
    // The protection check's status read is the run's first read.
    {"status_read_failing", "0x10", 1 << 20, 0xF00000, "FT_Read#1=4", FT_IO_ERROR,
     "The flash's status register could not be read, so its write protection is unknown: nothing was erased..."},
    {"status_read_cut_short", "0x10", 1 << 20, 0xF00000, "FT_Read#1=short", FT_OTHER_ERROR,
     "The flash's status register could not be read, so its write protection is unknown: nothing was erased..."},
    {"status_never_arriving", "0x10", 1 << 20, 0xF00000, "FT_GetQueueStatus#2=4", FT_IO_ERROR,
     "The flash's status register could not be read, so its write protection is unknown: nothing was erased..."},
    {"no_flash_on_the_bus", "0x00", kSectorSize, 0, "flash:absent", kStatusNoAnswer,
     "The flash does not answer (its status reads 0xff): nothing was erased..."},
};

INSTANTIATE_TEST_SUITE_P(Run, ProtectionRun,
                         ::testing::Combine(::testing::ValuesIn(kProtectionCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ProtectionCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_fast" : "_plain");
                         });

// A byte read back wrong at each edge of a 600-byte image at 0x10000: its first and
// last byte, and the last and first byte of a page inside it.
class VerifyEdge : public ProgramRun, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(VerifyEdge, FindsADifferenceAtEveryEdgeAndNothingOutsideTheImage) {
    constexpr std::uint32_t kAddress = 0x10000;
    constexpr std::uint32_t kSize = 600;
    const std::uint32_t flipped = GetParam();
    begin("flash:flip@" + std::to_string(flipped));
    const Bytes image = varied(kSize);
    Bytes content(kFlashSize, kOldContent);
    std::copy(image.begin(), image.end(), content.begin() + kAddress);
    writeBytes(dir / "flash" / "flash0.bin", content);
    ASSERT_EQ(load(image), 0u);
    programmer->image().setAddress(kAddress);
    const std::uint32_t verdict = verifyModule(programmer, 0, {}).status;
    if (flipped < kAddress || flipped >= kAddress + kSize) {
        EXPECT_EQ(verdict, 0u) << "a byte outside the image is not the image's";
        EXPECT_EQ(programmer.log.back(), "Verify completed...");
        return;
    }
    EXPECT_EQ(verdict, kStatusVerifyMismatch);
    EXPECT_EQ(programmer.log.back(),
              wxString::Format("First difference at address 0x%x, 0x1 bytes differ...", flipped).ToStdString());
}

INSTANTIATE_TEST_SUITE_P(Run, VerifyEdge,
                         ::testing::Values(0x10000, 0x100FF, 0x10100, 0x101FF, 0x10200, 0x10257, 0xFFFF, 0x10258),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             return wxString::Format("flipped_at_0x%x", info.param).ToStdString();
                         });

TEST_F(ProgramRun, AStopAskedBeforeTheOpenStopsThatRunAndOnlyThatOne) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "plain");
        begin();
        const Bytes image = varied(1000);
        ASSERT_EQ(load(image), 0u);
        programmer->requestStop();
        EXPECT_EQ(run(0, fast), kStatusStopped);
        EXPECT_EQ(programmer.log,
                  Strings{"Stopped on request before the module was opened: the flash was not touched..."});
        EXPECT_TRUE(traceSinceMark().empty()) << "the module was not even opened";
        EXPECT_EQ(run(0, fast), 0u) << "the request ended with its run";
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash().begin()));
    }
}

TEST_F(ProgramRun, AStopFromAnotherThreadEndsTheRunSafely) {
    // The window's close and a production line's Ctrl-C come from another thread.
    class Watched : public Recorder {
    public:
        void phaseBegins(RunPhase phase) override {
            RecordingHooks::phaseBegins(phase);
            if (phase == RunPhase::Program) programming.store(true);
        }
        std::atomic<bool> programming{false};
    };
    begin();
    Watched watched;
    ASSERT_EQ(watched.loadD2xxLibrary(), 0u);
    ASSERT_EQ(watched->scanDevices(), 0u);
    writeBytes(dir / "image.bin", varied(256 * 1024));
    ASSERT_EQ(watched->loadImageFile((dir / "image.bin").wstring().c_str()), 0u);
    std::thread stopper([&watched] {
        while (!watched.programming.load()) std::this_thread::yield();
        watched->requestStop();
    });
    const std::uint32_t status = watched->programModule(0);
    stopper.join();
    EXPECT_EQ(status, kStatusStopped);
    EXPECT_FALSE(watched.channelOpen());
    EXPECT_NE(std::find(watched.log.begin(), watched.log.end(), "Stopped on request..."), watched.log.end());
}

}  // namespace

namespace {

struct Placement {
    std::uint32_t size;
    std::uint32_t offset;
};

class NeighbourRun : public ProgramRun, public ::testing::WithParamInterface<std::tuple<Placement, bool>> {};

// As the command line runs: every byte outside the image keeps its old content,
// in the image's last sector too, and the dump holds the image's bytes alone.
TEST_P(NeighbourRun, KeepsEveryByteOutsideTheImage) {
    const auto& [placement, fast] = GetParam();
    begin();
    const Bytes image = varied(placement.size, placement.size);
    ASSERT_EQ(load(image), 0u);
    programmer->image().setAddress(placement.offset);
    programmer->setRunPolicy({true, true, true});
    EXPECT_EQ(run(0, fast), 0u);
    Bytes expected(kFlashSize, kOldContent);
    std::copy(image.begin(), image.end(), expected.begin() + placement.offset);
    const Bytes content = flash();
    ASSERT_EQ(content.size(), kFlashSize);
    std::size_t first = 0;
    while (first < kFlashSize && content[first] == expected[first]) ++first;
    EXPECT_EQ(first, kFlashSize) << "first wrong byte at 0x" << std::hex << first;
    EXPECT_EQ(readBytes(dir / "Out.bin"), image);
    EXPECT_EQ(programmer->image().length(), placement.size) << "the loaded image is the file's again";
    const std::uint32_t kept = (kSectorSize - (placement.offset + placement.size) % kSectorSize) % kSectorSize;
    EXPECT_EQ(kept == 0, std::none_of(programmer.log.begin(), programmer.log.end(), [](const std::string& line) {
                  return line.rfind("Keeping the ", 0) == 0;
              }));
}

INSTANTIATE_TEST_SUITE_P(Run, NeighbourRun,
                         ::testing::Combine(::testing::Values(Placement{1, 0}, Placement{256, 0},
                                                              Placement{kSectorSize - 1, 0}, Placement{kSectorSize, 0},
                                                              Placement{kSectorSize + 1, 0x400000},
                                                              Placement{100000, 0x400000},
                                                              Placement{1000, kFlashSize - kSectorSize}),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Placement, bool>>& info) {
                             const Placement& p = std::get<0>(info.param);
                             return wxString::Format("bytes_%u_at_0x%x_%s", p.size, p.offset,
                                                     std::get<1>(info.param) ? "fast" : "plain")
                                 .ToStdString();
                         });

TEST_F(ProgramRun, AFailedReadOfTheSfdpErasesNothing) {
    // The protection check's status read is the first read, the part's identification
    // the second, its SFDP header the third.
    begin("FT_Read#3=4");
    ASSERT_EQ(load(varied(1000)), 0u);
    programmer->setRunPolicy({true, true, true});
    EXPECT_EQ(run(), FT_IO_ERROR);
    EXPECT_TRUE(logHas("The flash's SFDP could not be read: nothing was erased..."));
    EXPECT_EQ(programmer->failedStep(), RunStep::FlashIdentification);
    const Bytes content = flash();
    EXPECT_TRUE(std::all_of(content.begin(), content.end(), [](std::uint8_t b) { return b == kOldContent; }));
}

TEST_F(ProgramRun, AFailedReadOfTheBytesToKeepErasesNothing) {
    // After the status and the identification, the SFDP's header, parameter headers
    // and basic table are the third to fifth reads; the bytes to keep, the sixth.
    begin("FT_Read#6=4");
    ASSERT_EQ(load(varied(1000)), 0u);
    programmer->setRunPolicy({true, true, true});
    EXPECT_EQ(run(), FT_IO_ERROR);
    EXPECT_TRUE(logHas("Unable to read the bytes to keep, nothing was erased..."));
    EXPECT_EQ(programmer->failedStep(), RunStep::ReadOfKeptBytes);
    const Bytes content = flash();
    EXPECT_TRUE(std::all_of(content.begin(), content.end(), [](std::uint8_t b) { return b == kOldContent; }));
}

// The first read after the sector erase whose address starts with `addressByte` (two
// hex digits), cut short: the erase goes on in the flash.
std::string firstReadAfterErasing(const std::vector<TraceLine>& trace, const std::string& addressByte) {
    int reads = 0;
    bool erase = false;
    bool armed = false;
    for (const TraceLine& line : trace) {
        if (line.function == "FT_Read" && ++reads > 0 && armed) return "FT_Read#" + std::to_string(reads) + "=short";
        if (line.function != "FT_Write" || line.data.size() != 2) continue;
        if (erase) armed = line.data == addressByte;
        erase = line.data == "d8";
    }
    ADD_FAILURE() << "no erase at " << addressByte;
    return "";
}

// A status poll that fails while the image's last sector erases: the kept bytes go back
// once the erase is done, not into a busy flash that reads 0xff and ignores a page.
TEST_F(ProgramRun, KeptBytesGoBackOnceAnEraseLeftUnderWayIsDone) {
    constexpr std::uint32_t kOffset = 0x30000;
    constexpr std::uint32_t kSize = 100000;  // its last sector, 0x040000, keeps 0x0486a0-0x04ffff
    constexpr std::uint32_t kTail = kOffset + kSize;
    std::string fault;
    for (int attempt = 0; attempt < 2; ++attempt) {
        begin(fault);
        ASSERT_EQ(load(varied(kSize)), 0u);
        programmer->image().setAddress(kOffset);
        programmer->setRunPolicy({true, true, true});
        const std::uint32_t status = run();
        if (attempt == 0) {
            ASSERT_EQ(status, 0u);
            fault = firstReadAfterErasing(trace(), "04");
            continue;
        }
        EXPECT_NE(status, 0u) << fault;
        EXPECT_EQ(programmer->failedStep(), RunStep::Erase);
        const Bytes content = flash();
        EXPECT_TRUE(std::all_of(content.begin() + kTail, content.begin() + 0x50000,
                                [](std::uint8_t b) { return b == kOldContent; }))
            << "the kept bytes are back";
        EXPECT_TRUE(programmer->keptBytes().pending().empty()) << "no journal is left";
    }
}

}  // namespace

// An Infineon part flags a program or erase it refuses, and stays busy until the flags
// are cleared. The window's run, which does not refuse a protected flash before it
// starts, reads the flags as the failure they are, clears them, and ends with the
// flash as it was and a failed verdict, not after a busy wait per sector.
TEST_F(ProgramRun, AnInfineonPartsErrorFlagsAreReadAsFailuresAndCleared) {
    test_platform::setVariable("VORNA_SIM_FLASH_PART", "S25FL128S");
    begin("flash:protect");
    test_platform::unsetVariable("VORNA_SIM_FLASH_PART");
    ASSERT_EQ(load(varied(2 * kSectorSize)), 0u);
    EXPECT_EQ(run(), kStatusVerifyMismatch);
    // E_ERR or P_ERR with BP2-BP0, WEL and WIP.
    EXPECT_TRUE(logHas("The flash reports that its erase failed (status 0x3f); the error is cleared..."));
    EXPECT_TRUE(logHas("The flash reports that its program failed (status 0x5f); the error is cleared..."));
    EXPECT_FALSE(std::any_of(programmer.log.begin(), programmer.log.end(),
                             [](const std::string& line) { return line.find("still busy") != std::string::npos; }));
    EXPECT_EQ(flash(), Bytes(kFlashSize, kOldContent));
    EXPECT_TRUE(logHas("Programming failed..."));
}

// A list read before modules came or went: a run opens the listed module where it sat
// on USB, whatever its D2XX index has become, and lets go untouched of a channel there
// that does not carry the listed serial (another module took its place).
TEST_F(ProgramRun, AListedModuleIsOpenedWhereItSatAndAnotherThereIsLetGo) {
    const std::filesystem::path plugged = std::filesystem::temp_directory_path() /
                                          ("vorna-plugged-" + std::to_string(test_platform::processId()));
    replaceFile(plugged, "1 2 3");
    test_platform::setVariable("VORNA_SIM_PLUGGED", plugged.string());
    const std::string module = "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B";
    begin("", module + ";" + module + ";" + module);
    const Bytes image = varied(kSectorSize);
    ASSERT_EQ(load(image), 0u);
    replaceFile(plugged, "2 3");  // the first module leaves: index 0 is the second module's now
    EXPECT_EQ(run(1), 0u) << "the second module, where it was listed";
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash(2).begin()));
    // The third module's place now holds a module with another serial.
    test_platform::setVariable("VORNA_SIM_SERIALS", "VK000001A;VK000001B;VK000002A;VK000002B;VK000009A;VK000009B");
    auto reset = reinterpret_cast<void (*)()>(test_platform::symbolOf(test_platform::loadedD2xx(), "vornaSimReset"));
    reset();  // the emulator reads its settings again at its next use
    EXPECT_NE(run(2), 0u);
    test_platform::unsetVariable("VORNA_SIM_SERIALS");
    EXPECT_TRUE(logHas("The channel opened is VK000009A, not VK000003A as listed: the list of modules changed, "
                       "nothing was done..."));
    EXPECT_FALSE(programmer.channelOpen());
    const Bytes third = flash(4);
    EXPECT_TRUE(std::all_of(third.begin(), third.end(), [](std::uint8_t b) { return b == 0xFF; }));
    test_platform::unsetVariable("VORNA_SIM_PLUGGED");
    std::filesystem::remove(plugged);
}
