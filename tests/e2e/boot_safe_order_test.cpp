// The order a run writes a bitstream in: the sector holding its sync word erased
// before any other, the sync word written after everything else, on its own, so a
// stop or a cut never leaves the FPGA a header in front of half a bitstream.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/program_run.h"
#include "tests/engine/image_files.h"

namespace {

constexpr std::uint32_t kSector = 0x10000;
constexpr std::uint32_t kStreamAt = kSector;  // the sync word's sector is the image's second
const std::string kSyncOnWire = "aa995566";

class BootSafeRun : public ProgramRun {
protected:
    // A sector of other data, then a bitstream reaching into a third sector.
    void SetUp() override {
        image = varied(kStreamAt);
        image_files::Design design;
        design.frameWords = 20000;
        const Bytes stream = image_files::configurationStream(design);
        image.insert(image.end(), stream.begin(), stream.end());
        syncAt = kStreamAt + 32 + 16;  // behind the dummy words and the bus-width pattern
    }

    // FT_Writes since the mark that carry the sync word at a byte boundary.
    std::vector<std::string> writesWithSyncWord() const {
        std::vector<std::string> found;
        for (const std::string& sent : writes()) {
            for (std::size_t at = sent.find(kSyncOnWire); at != std::string::npos; at = sent.find(kSyncOnWire, at + 1)) {
                if (at % 2 == 0) {
                    found.push_back(sent);
                    break;
                }
            }
        }
        return found;
    }

    Bytes image;
    std::uint32_t syncAt = 0;
};

TEST_F(BootSafeRun, ThePlainRunErasesTheHeaderFirstAndWritesTheSyncWordLast) {
    begin();
    load(image);
    ASSERT_EQ(run(), 0u);
    std::vector<std::uint32_t> erased;
    std::vector<std::size_t> pages;
    commandsOnWire(erased, pages);
    EXPECT_EQ(erased, (std::vector<std::uint32_t>{kStreamAt, 0, 2 * kSector}));
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back(), 4u) << "the sync word, on its own";
    EXPECT_EQ(writesWithSyncWord().size(), 1u) << "the sync word goes out once";
    EXPECT_EQ(flash()[syncAt], 0xAA);
}

TEST_F(BootSafeRun, AStoppedRunLeavesNoSyncWord) {
    struct Case {
        const char* name;
        bool fast;
        RunPhase phase;
        std::int32_t progress;
        const char* line;
    };
    // The progress once every page but the image's last is written.
    const std::int32_t almostAll = static_cast<std::int32_t>((image.size() - 1) / 256 * 256);
    const Case cases[] = {
        {"plain, after the first erase", false, RunPhase::Erase, static_cast<std::int32_t>(kSector),
         "Erased so far: 0x010000-0x01ffff, the data that was there is gone..."},
        {"plain, before the last page", false, RunPhase::Program, almostAll,
         "; no sync word is written yet, so the FPGA finds no bitstream there..."},
        {"fast, after the first sector", true, RunPhase::Write, static_cast<std::int32_t>(kSector),
         "Written so far: 0x000000-0x00ffff; erased, to be written last: 0x010000-0x01ffff; the image's other "
         "sectors are as they were; no sync word is written yet, so the FPGA finds no bitstream there..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin();
        load(image);
        programmer.stopAtProgress = std::make_pair(c.phase, c.progress);
        EXPECT_EQ(run(0, c.fast), kStatusStopped);
        bool said = false;
        for (const std::string& line : programmer.log) said = said || line.find(c.line) != std::string::npos;
        EXPECT_TRUE(said) << ::testing::PrintToString(programmer.log);
        const Bytes now = flash();
        EXPECT_EQ(now[syncAt], 0xFF) << "no sync word";
        EXPECT_EQ(now[0], c.phase == RunPhase::Erase ? kOldContent : image[0]) << "the header sector went first";
    }
}

TEST_F(BootSafeRun, TheFastRunWritesTheSyncWordLastAndRedoesAHeaderWhoseDataChanged) {
    begin();
    load(image);
    ASSERT_EQ(run(0, true), 0u);
    EXPECT_EQ(writesWithSyncWord().size(), 1u) << "the sync word goes out once, on its own";
    // The flash holds the image but for one byte of the bitstream's data in its third
    // sector: that sector and the header's are written again, in that order.
    Bytes changed = image;
    changed[2 * kSector + 100] ^= 0xFF;
    load(changed);
    ASSERT_EQ(run(0, true), 0u);
    EXPECT_TRUE(logHas("Sectors: 1 already held the image, 0 were programmed without an erase, 2 were erased and "
                       "programmed..."))
        << ::testing::PrintToString(programmer.log);
    EXPECT_EQ(writesWithSyncWord().size(), 1u);
    EXPECT_EQ(flash()[2 * kSector + 100], changed[2 * kSector + 100]);
}

// Before a plain run erases anything, the old bitstream's sync word (the flash held an
// earlier build of the image) is programmed to 0: an erase cut short never leaves the
// old header in front of a half-erased bitstream.
TEST_F(BootSafeRun, AnOldHeaderIsDisarmedBeforeTheFirstErase) {
    begin();
    Bytes old = image;
    for (std::size_t i = syncAt + 200; i < old.size(); ++i) old[i] ^= 0x0F;  // an earlier build's data
    Bytes flashBefore(kFlashSize, kOldContent);
    std::copy(old.begin(), old.end(), flashBefore.begin());
    writeBytes(dir / "flash" / "flash0.bin", flashBefore);
    load(image);
    ASSERT_EQ(run(), 0u);
    // Commands in order: the code, the address, and the data of a page program.
    const Strings sent = writes();
    std::vector<std::string> order;
    for (std::size_t i = 1; i + 9 < sent.size(); ++i) {
        if (sent[i - 1] != "80f28b" || sent[i] != "110000") continue;
        const std::string code = sent[i + 1];
        if (code == "d8") order.push_back("erase " + sent[i + 3] + sent[i + 5] + sent[i + 7]);
        if (code == "02") order.push_back("program " + sent[i + 3] + sent[i + 5] + sent[i + 7] + " " + sent[i + 9]);
    }
    ASSERT_FALSE(order.empty());
    char zeroed[48];
    std::snprintf(zeroed, sizeof zeroed, "program %06x 00000000", syncAt);
    EXPECT_EQ(order.front(), zeroed) << "the old sync word goes first";
    EXPECT_EQ(order[1], "erase 010000");
}

// An old sync word that starts in the last bytes of what is looked at (the first 4 KiB
// of a sector) is found whole, and zeroed in two programs across its page boundary.
TEST_F(BootSafeRun, AnOldSyncWordAtTheEdgeOfTheProbeIsDisarmedToo) {
    begin();
    Bytes flashBefore(kFlashSize, kOldContent);
    const std::uint8_t sync[] = {0xAA, 0x99, 0x55, 0x66};
    std::copy(std::begin(sync), std::end(sync), flashBefore.begin() + kStreamAt + 0xFFE);
    writeBytes(dir / "flash" / "flash0.bin", flashBefore);
    load(image);
    ASSERT_EQ(run(), 0u);
    std::vector<std::string> order;
    const Strings sent = writes();
    for (std::size_t i = 1; i + 9 < sent.size(); ++i) {
        if (sent[i - 1] != "80f28b" || sent[i] != "110000" || sent[i + 1] != "02") continue;
        order.push_back(sent[i + 3] + sent[i + 5] + sent[i + 7] + " " + sent[i + 9]);
    }
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "010ffe 0000");
    EXPECT_EQ(order[1], "011000 0000");
}

// A sync word across a page (or a sector) is written whole: the page program that
// writes it last would wrap inside its page.
TEST_F(BootSafeRun, ASyncWordAcrossAPageOrASectorIsWrittenWhole) {
    for (const std::uint32_t at : {0x1FEu, 0xFFFEu}) {
        for (const bool fast : {false, true}) {
            SCOPED_TRACE(std::to_string(at) + (fast ? " fast" : " plain"));
            Bytes shifted(at - 48, 0x00);  // the stream's lead-in is 48 bytes before its sync word
            const Bytes stream = image_files::configurationStream(image_files::Design());
            shifted.insert(shifted.end(), stream.begin(), stream.end());
            begin();
            load(shifted);
            EXPECT_EQ(run(0, fast), 0u) << ::testing::PrintToString(programmer.log);
            const Bytes now = flash();
            EXPECT_TRUE(std::equal(shifted.begin(), shifted.end(), now.begin()));
        }
    }
}

}  // namespace
