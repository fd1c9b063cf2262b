// A .bit, an .mcs and a .bin of one design through the whole Program run: the
// same bytes in the flash, and damaged files refused before anything is erased.
#include "engine/operations.h"
#include "tests/e2e/program_run.h"
#include "tests/engine/image_files.h"

namespace {

constexpr std::uint32_t kDesignSize = 150000;  // three sectors

class ImageFormatsRun : public ProgramRun {
protected:
    void SetUp() override {
        begin();
        design = image_files::configurationData(varied(kDesignSize));
    }

    // Bytes [address, address + bytes.size()) hold bytes; the rest of their sectors is
    // erased and every other sector keeps its old content.
    void expectFlashHolds(std::uint32_t address, const Bytes& bytes) const {
        const Bytes now = flash();
        ASSERT_EQ(now.size(), kFlashSize);
        const std::uint32_t first = address / kSectorSize * kSectorSize;
        const std::uint32_t end = (address + static_cast<std::uint32_t>(bytes.size()) + kSectorSize - 1) /
                                  kSectorSize * kSectorSize;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), now.begin() + address));
        const auto all = [&](std::uint32_t from, std::uint32_t to, std::uint8_t value) {
            return std::all_of(now.begin() + from, now.begin() + to, [&](std::uint8_t b) { return b == value; });
        };
        EXPECT_TRUE(all(0, first, kOldContent));
        EXPECT_TRUE(all(first, address, 0xFF));
        EXPECT_TRUE(all(address + static_cast<std::uint32_t>(bytes.size()), end, 0xFF));
        EXPECT_TRUE(all(end, kFlashSize, kOldContent));
    }

    Bytes design;
};

TEST_F(ImageFormatsRun, BitMcsAndBinOfOneDesignProgramTheSameBytes) {
    const struct {
        const char* name;
        Bytes file;
        const char* description;
        bool fast;
    } files[] = {
        // A raw image is said only for the bitstream it holds.
        {"design.bin", design, "Bitstream: XC7K325T, x1 (0x0b), 150,224 bytes", false},
        {"design.bit", image_files::bitstream(design),
         "Xilinx bitstream, design top;UserID=0XFFFFFFFF;Version=2022.2, part 7k325tffg900, 2026/12/01 10:31:07, "
         "150,288 bytes",
         false},
        {"design.mcs", image_files::asBytes(image_files::intelHex({{0, design}})), "Intel HEX, 150,288 bytes at 0x000000",
         true},
        // A whole bitstream under a raw name: its data, and a line says so.
        {"renamed.bin", image_files::bitstream(design), "Xilinx bitstream", true},
        {"RENAMED.DAT", image_files::bitstream(design), "Xilinx bitstream", false},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOldContent));
        programmer.forget();
        ASSERT_EQ(load(file.file, file.name), 0u);
        ASSERT_FALSE(programmer.log.empty());
        EXPECT_EQ(programmer.log[0].rfind(file.description, 0), 0u) << programmer.log[0];
        EXPECT_EQ(logHas("The file is a Xilinx bitstream under another name: its configuration data is programmed, "
                         "not its header..."),
                  std::string(file.name).rfind("design.", 0) != 0);
        EXPECT_EQ(run(0, file.fast), 0u);
        EXPECT_TRUE(logHas("Programming completed..."));
        expectFlashHolds(0, design);
    }
}

TEST_F(ImageFormatsRun, AnMcsIsProgrammedWhereItPlacesItsData) {
    // Two pieces with a gap, the first not at a sector's start: the sector is erased
    // whole, so the image begins there, 0xFF before the data.
    const Bytes second = varied(5000, 2);
    const std::uint32_t start = 0x120100, secondAt = start + kDesignSize + 3000;
    ASSERT_EQ(load(image_files::asBytes(image_files::intelHex({{start, design}, {secondAt, second}})), "x.mcs"), 0u);
    EXPECT_TRUE(logHas("Intel HEX, 158,256 bytes at 0x120000")) << programmer.log[0];
    EXPECT_EQ(run(), 0u);
    Bytes expected(secondAt + second.size() - start, 0xFF);
    std::copy(design.begin(), design.end(), expected.begin());
    std::copy(second.begin(), second.end(), expected.end() - static_cast<long>(second.size()));
    expectFlashHolds(start, expected);
}

TEST_F(ImageFormatsRun, ADamagedFileLeavesNoImageAndTheFlashUntouched) {
    ASSERT_EQ(load(design, "earlier.bin"), 0u);
    Bytes bit = image_files::bitstream(design);
    bit.resize(bit.size() - 1);
    programmer.forget();
    EXPECT_EQ(load(bit, "cut.bit"), kStatusBadImage);
    EXPECT_EQ(programmer.log, (Strings{"The file is not a usable Xilinx bitstream image, the bitstream's data "
                                       "length (150288 bytes) runs past the end of the file: no image is loaded..."}));
    EXPECT_NE(run(), 0u);
    EXPECT_EQ(programmer.log, (Strings{"No image is loaded: load a binary file first, nothing was programmed..."}));
    EXPECT_TRUE(writes().empty()) << "the module is not even opened";
    EXPECT_EQ(flash(), Bytes(kFlashSize, kOldContent));
}

TEST_F(ImageFormatsRun, ABitstreamForAnotherFamilyIsLoadedWithAWarning) {
    image_files::Header header;
    header.part = "7a100tcsg324";
    ASSERT_EQ(load(image_files::bitstream(design, header), "artix.bit"), 0u);
    ASSERT_EQ(programmer.log.size(), 3u);
    EXPECT_EQ(programmer.log[1], "Warning: the bitstream is for part \"7a100tcsg324\", not a Kintex-7: the module's "
                                 "FPGA will not configure from it...");
    EXPECT_EQ(programmer.log[2], "Bitstream: XC7K325T, x1 (0x0b), 150,224 bytes") << "its IDCODE says otherwise";
}

}  // namespace

namespace {

// As the command line runs: the bytes an Intel HEX file does not place (before its
// first data in that sector, between its pieces, after its end) keep what the flash
// held, in every sector the run erases, plain and fast.
TEST_F(ImageFormatsRun, AnMcsKeepsWhatItDoesNotPlace) {
    const Bytes second = varied(5000, 2);
    const std::uint32_t start = 0x120100, secondAt = start + kDesignSize + 3000;
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "plain");
        writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOldContent));
        ASSERT_EQ(load(image_files::asBytes(image_files::intelHex({{start, design}, {secondAt, second}})), "x.mcs"),
                  0u);
        programmer->setRunPolicy({true, true, true});
        EXPECT_EQ(run(0, fast), 0u);
        // 0x100 before the data in its sector, and the gap between the pieces.
        const std::size_t kept = 0x100 + (secondAt - start - design.size());
        EXPECT_TRUE(logHas("Keeping the " + std::to_string(kept) +
                           " bytes the file does not place, in the sectors it erases: read now, written back after the "
                           "erase..."))
            << ::testing::PrintToString(programmer.log);
        Bytes expected(kFlashSize, kOldContent);
        std::copy(design.begin(), design.end(), expected.begin() + start);
        std::copy(second.begin(), second.end(), expected.begin() + secondAt);
        const Bytes content = flash();
        std::size_t first = 0;
        while (first < kFlashSize && content[first] == expected[first]) ++first;
        EXPECT_EQ(first, kFlashSize) << "first wrong byte at 0x" << std::hex << first;
        // The loaded image is the file's again: 0xFF where it places nothing.
        EXPECT_EQ(programmer->image().bytes()[0], 0xFF);
        EXPECT_EQ(programmer->image().bytes()[start - 0x120000 + design.size()], 0xFF);
    }
}

}  // namespace

namespace {

// An Intel HEX file with 16 bytes at 0 and 16 at 0xF00000: the run erases, writes and
// compares only the two sectors that hold its data; the 239 between them are left
// alone, and a dump shows what they hold.
TEST_F(ImageFormatsRun, ASparseMcsTouchesOnlyTheSectorsWithItsData) {
    const Bytes low = varied(16, 3), high = varied(16, 4);
    constexpr std::uint32_t kHighAt = 0xF00000;
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "plain");
        writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOldContent));
        ASSERT_EQ(load(image_files::asBytes(image_files::intelHex({{0, low}, {kHighAt, high}})), "sparse.mcs"), 0u);
        programmer->setRunPolicy({true, true, true});
        programmer->dump().choose((dir / "dump.bin").string());
        EXPECT_EQ(run(0, fast), 0u);
        EXPECT_TRUE(logHas("Programming completed...")) << ::testing::PrintToString(programmer.log);

        Bytes expected(kFlashSize, kOldContent);
        std::copy(low.begin(), low.end(), expected.begin());
        std::copy(high.begin(), high.end(), expected.begin() + kHighAt);
        const Bytes content = flash();
        const auto [wrong, _] = std::mismatch(content.begin(), content.end(), expected.begin());
        EXPECT_EQ(wrong, content.end()) << "first wrong byte at 0x" << std::hex << (wrong - content.begin());
        const Bytes dump = readBytes(dir / "dump.bin");
        EXPECT_TRUE(dump.size() == kHighAt + high.size() &&
                    std::equal(dump.begin(), dump.end(), expected.begin()))
            << "the dump is the flash over the image's span";
        if (fast) {
            EXPECT_TRUE(logHas("Sectors: 0 already held the image, 0 were programmed without an erase, 2 were erased "
                               "and programmed, 239 hold no data of the file and were left alone..."));
        } else {
            std::vector<std::uint32_t> erased;
            std::vector<std::size_t> pages;
            commandsOnWire(erased, pages);
            EXPECT_EQ(erased, (std::vector<std::uint32_t>{0, kHighAt}));
            EXPECT_EQ(pages.size(), 2u * kSectorSize / 256) << "the two sectors' pages, kept bytes included";
        }
        // A verification alone compares what the file places, not what the run kept.
        EXPECT_EQ(verifyModule(programmer, 0, {}).status, 0u);
        EXPECT_EQ(programmer.log.back(), "Verify completed...");
    }
}

}  // namespace
