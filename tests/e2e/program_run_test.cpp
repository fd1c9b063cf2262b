// The whole job against the emulated module: load an image, erase, program, read
// back and verify, with the flash file, Out.bin, the log and the wire checked.
#include "tests/e2e/program_run.h"

namespace {

struct SizeCase {
    std::uint32_t size;
    std::vector<std::uint32_t> erased;
    std::size_t pages;
    std::size_t lastPage;
    std::size_t readChunks;
};

void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.size << " bytes";
}

class ImageSizeTest : public ProgramRun, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ImageSizeTest, ProgramsExactlyTheImageAndItsSectors) {
    const SizeCase& c = GetParam();
    begin();
    const Bytes image = varied(c.size);
    ASSERT_EQ(load(image), 0u);
    EXPECT_EQ(run(), 0u);

    EXPECT_EQ(programmer.log, (Strings{"Erasing flash sectors...", "Programming flash...",
                                       "Verifying image...", "Programming completed..."}));
    EXPECT_EQ(programmer.phases, (std::vector<RunPhase>{RunPhase::Erase, RunPhase::Program, RunPhase::Verify}));
    std::vector<std::uint32_t> erased;
    std::vector<std::size_t> pages;
    commandsOnWire(erased, pages);
    EXPECT_EQ(erased, c.erased);
    ASSERT_EQ(pages.size(), c.pages);
    EXPECT_EQ(pages.back(), c.lastPage);

    // Progress: the bytes done, at sector ends for the erase, page ends for the
    // programming and chunk ends for the read-back.
    const std::int32_t n = static_cast<std::int32_t>(c.size);
    EXPECT_EQ(programmer.ranges, (std::vector<std::int32_t>{n, n, n}));
    std::vector<std::int32_t> expected;
    for (const std::uint32_t sector : c.erased) expected.push_back(std::min<std::int32_t>(sector + kSectorSize, n));
    for (std::size_t p = 1; p <= c.pages; ++p) {
        expected.push_back(static_cast<std::int32_t>(std::min<std::size_t>(p * 256, c.size)));
    }
    for (std::size_t r = 1; r <= c.readChunks; ++r) {
        expected.push_back(static_cast<std::int32_t>(std::min<std::size_t>(r * 32768, c.size)));
    }
    EXPECT_EQ(programmer.progress, expected);

    const Bytes flashNow = flash();
    ASSERT_EQ(flashNow.size(), kFlashSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flashNow.begin()));
    const std::size_t sectorsEnd = c.erased.size() * kSectorSize;
    EXPECT_TRUE(std::all_of(flashNow.begin() + c.size, flashNow.begin() + sectorsEnd,
                            [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(flashNow.begin() + sectorsEnd, flashNow.end(),
                            [](std::uint8_t b) { return b == kOldContent; }))
        << "nothing outside the image's sectors changes";
    EXPECT_EQ(readBytes(dir / "Out.bin"), image);
}

INSTANTIATE_TEST_SUITE_P(
    Run, ImageSizeTest,
    ::testing::Values(SizeCase{1, {0}, 1, 1, 1}, SizeCase{300, {0}, 2, 44, 1},
                      SizeCase{65535, {0}, 256, 255, 2}, SizeCase{65536, {0}, 256, 256, 2},
                      SizeCase{200000, {0, 0x10000, 0x20000, 0x30000}, 782, 64, 7}),
    [](const ::testing::TestParamInfo<SizeCase>& info) {
        return "bytes_" + std::to_string(info.param.size);
    });

TEST_F(ProgramRun, ShorterImageAfterALongerOne) {
    begin();
    ASSERT_EQ(load(varied(200000, 2), "long.bin"), 0u);
    const Bytes image = varied(300, 3);
    ASSERT_EQ(load(image, "short.bin"), 0u);
    EXPECT_EQ(programmer->image().length(), 300u);
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(readBytes(dir / "Out.bin"), image);
    EXPECT_EQ(flash()[0x10000], kOldContent);
}

TEST_F(ProgramRun, FlippedByteFailsWithWhereAndHowMany) {
    begin("flash:flip@100");
    const Bytes image = varied(1000);
    ASSERT_EQ(load(image), 0u);
    EXPECT_EQ(run(), kStatusVerifyMismatch);
    EXPECT_EQ(programmer.log.back(), "First difference at address 0x64, 0x1 bytes differ...");
    EXPECT_TRUE(logHas("Programming failed..."));
    EXPECT_FALSE(logHas("Programming completed..."));
    Bytes expected = image;
    expected[100] ^= 1;
    EXPECT_EQ(readBytes(dir / "Out.bin"), expected) << "Out.bin holds what was read";
}

TEST_F(ProgramRun, FailingPageProgramStopsAtThatPage) {
    // A dry run finds which FT_Write carries the third page's data.
    begin();
    const Bytes image = varied(1024);
    ASSERT_EQ(load(image), 0u);
    run();
    std::size_t writeNumber = 0;
    std::size_t pagesSeen = 0;
    std::size_t failing = 0;
    const std::string thirdPage = hex(Bytes(image.begin() + 512, image.begin() + 768));
    for (const TraceLine& line : trace()) {
        if (line.function != "FT_Write") continue;
        ++writeNumber;
        if (line.data == thirdPage && ++pagesSeen == 1) failing = writeNumber;
    }
    ASSERT_GT(failing, 0u);
    programmer->link().close();

    begin("FT_Write#" + std::to_string(failing) + "=4");
    ASSERT_EQ(load(image), 0u);
    EXPECT_NE(run(), 0u);
    EXPECT_TRUE(logHas("writeToFlash failed..."));
    EXPECT_TRUE(logHas("pageProgram failed..."));
    std::vector<std::uint32_t> erased;
    std::vector<std::size_t> pages;
    commandsOnWire(erased, pages);
    ASSERT_EQ(pages.size(), 3u) << "no page after the failing one is sent";
    EXPECT_EQ(pages.back(), 0u) << "the third page's data did not go out";
    const Bytes flashNow = flash();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 512, flashNow.begin()));
    EXPECT_TRUE(std::all_of(flashNow.begin() + 768, flashNow.begin() + 1024,
                            [](std::uint8_t b) { return b == 0xFF; }));
}

struct FaultCase {
    const char* name;
    std::string faults;
    Strings expectedLines;  // each must appear in the log
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

class FaultedRunTest : public ProgramRun, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultedRunTest, EndsWithAClearLogAndNoFalseVerdict) {
    begin(GetParam().faults);
    const Bytes image = varied(70000);
    ASSERT_EQ(load(image), 0u);
    EXPECT_NE(run(), 0u);
    for (const std::string& line : GetParam().expectedLines) {
        EXPECT_TRUE(logHas(line)) << "missing: " << line;
    }
    EXPECT_FALSE(logHas("Programming completed..."));
    // A channel that was opened is closed at the end.
    const std::vector<TraceLine> lines = traceSinceMark();
    const bool opened = std::any_of(lines.begin(), lines.end(), [](const TraceLine& line) {
        return line.function == "FT_OpenEx" && line.status == 0;
    });
    if (opened) {
        EXPECT_EQ(lines.back().function, "FT_Close");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Run, FaultedRunTest,
    ::testing::Values(
        FaultCase{"open_fails", "FT_OpenEx#1=2",
                  {"Unable to open handle to device at index  0",
                   "The flash's identification could not be read: nothing was erased..."}},
        FaultCase{"unplug_mid_run", "unplug#900",
                  {"Programming flash...", "pageProgram failed...",
                   "Unable to read from flash device..."}},
        FaultCase{"stuck_busy", "flash:stuck",
                  {"The flash was still busy after 10 s of erasing or programming, giving up...",
                   "pageProgram failed...", "Programming failed..."}},
        FaultCase{"protected", "flash:protect", {"Programming failed..."}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(ProgramRun, SecondModuleSelectedIsTheOneProgrammed) {
    const std::string a = "Vorna Kintex 7 FPGA Module A";
    const std::string b = "Vorna Kintex 7 FPGA Module B";
    begin("", a + ";" + b + ";" + a + ";" + b);
    ASSERT_EQ(programmer->modules().count(), 2u);
    const Bytes image = varied(5000);
    ASSERT_EQ(load(image), 0u);
    EXPECT_EQ(run(1), 0u);
    const Bytes second = flash(2);
    ASSERT_EQ(second.size(), kFlashSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), second.begin()));
    const Bytes first = flash(0);
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](std::uint8_t x) { return x == kOldContent; }))
        << "the first module stays untouched";
}

struct RefusalCase {
    const char* name;
    std::string devices;
    std::uint32_t imageSize;
    std::uint32_t offset = 0;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusalTest : public ProgramRun, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusesBeforeOpeningAnything) {
    begin("", GetParam().devices);
    if (GetParam().imageSize > 0) {
        ASSERT_EQ(load(Bytes(GetParam().imageSize, 0x42)), 0u);
    }
    programmer->image().setAddress(GetParam().offset);
    EXPECT_NE(run(), 0u);
    ASSERT_EQ(programmer.log.size(), 1u);
    EXPECT_NE(programmer.log[0].find("nothing was programmed"), std::string::npos);
    EXPECT_TRUE(traceSinceMark().empty());
}

INSTANTIATE_TEST_SUITE_P(Run, RefusalTest,
                         ::testing::Values(RefusalCase{"no_image", "", 0},
                                           RefusalCase{"no_module", SimWorld::kNoDevices, 100},
                                           RefusalCase{"image_over_32_MiB", "", kLargestFlashSize + 1},
                                           RefusalCase{"one_byte_past_the_end_at_an_offset", "", kSectorSize + 1,
                                                       kLargestFlashSize - kSectorSize},
                                           RefusalCase{"offset_inside_a_sector", "", 100, kSectorSize / 2}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ProgramRun, UnwritableDumpIsReportedAndTheVerdictStillGiven) {
    begin();
    std::filesystem::create_directory(dir / "Out.bin");  // a folder where the file should be
    ASSERT_EQ(load(varied(1000)), 0u);
    EXPECT_EQ(run(), 0u);
    EXPECT_TRUE(logHas("Unable to write Out.bin (it is a folder), the read-back was not saved..."));
    EXPECT_EQ(programmer.log.back(), "Programming completed...");
}

TEST_F(ProgramRun, ImageEndingAtTheLastByteOfTheFlashIsProgrammed) {
    begin();
    const Bytes image = varied(kSectorSize);
    ASSERT_EQ(load(image), 0u);
    programmer->image().setAddress(kFlashSize - kSectorSize);
    EXPECT_EQ(run(), 0u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash().end() - kSectorSize));
}

// Past 16 MiB only a part with the room takes an image. A 16 MiB flash says so once
// its identification is read, before anything is erased; an MT25QL256 programs it
// with its 4-byte commands, the bytes past 16 MiB where they belong and nothing
// below the image's first sector touched.
TEST_F(ProgramRun, AnImagePastSixteenMebibytesNeedsAPartWithTheRoom) {
    tracing = false;
    const Bytes image = varied(kSectorSize + 1000);
    constexpr std::uint32_t kAddress = kFlashSize - kSectorSize;  // ends 1000 bytes past 16 MiB
    begin();
    ASSERT_EQ(load(image), 0u);
    programmer->image().setAddress(kAddress);
    EXPECT_EQ(run(), kStatusImageTooLarge);
    EXPECT_TRUE(logHas("The image (66536 bytes) at 0xff0000 does not fit into the 16 MiB flash of this module: "
                       "nothing was written..."));
    EXPECT_EQ(flash(), Bytes(kFlashSize, kOldContent));

    for (const char* large : {"MT25QL256", "W25Q256JV"}) {
    test_platform::setVariable("VORNA_SIM_FLASH_PART", large);
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(std::string(large) + (fast ? " fast" : " plain"));
        begin();
        ASSERT_EQ(load(image), 0u);
        programmer->image().setAddress(kAddress);
        EXPECT_EQ(run(0, fast), 0u);
        EXPECT_EQ(programmer.log.back(), "Programming completed...");
        const Bytes content = flash();
        ASSERT_EQ(content.size(), 2 * kFlashSize);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), content.begin() + kAddress));
        EXPECT_TRUE(std::all_of(content.begin(), content.begin() + kAddress,
                                [](std::uint8_t b) { return b == kOldContent; }));
        EXPECT_TRUE(std::all_of(content.begin() + kAddress + image.size(), content.end(),
                                [](std::uint8_t b) { return b == 0xFF; }));
    }
    }
    test_platform::unsetVariable("VORNA_SIM_FLASH_PART");
}

TEST_F(ProgramRun, ImageOfExactlySixteenMebibytesIsProgrammed) {
    tracing = false;  // the trace of a whole chip would be gigabytes
    begin();
    const Bytes image = varied(kFlashSize);
    ASSERT_EQ(load(image), 0u);
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(flash(), image);
}

}  // namespace
