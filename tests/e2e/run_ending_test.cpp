// How runs end on the wire: chip select high and the control line low whatever
// stopped them, no page program carried out half way, and the clock the run chose.
#include <gtest/gtest.h>

#include "engine/operations.h"
#include "tests/e2e/program_run.h"

namespace {

constexpr std::size_t kImageSize = 70000;  // two sectors, three read-back chunks
constexpr std::uint8_t kEndPins = 0x7A;    // chip select high, control line low
const std::string kEndPinWrite = "807a8b";

// The n-th call (from 1) of a function in a trace, as a fault names it.
std::string nthCall(const std::vector<TraceLine>& trace, const std::string& function,
                    const std::function<bool(const TraceLine&)>& wanted) {
    int n = 0;
    for (const TraceLine& line : trace) {
        if (line.function != function) continue;
        ++n;
        if (wanted(line)) return function + "#" + std::to_string(n);
    }
    ADD_FAILURE() << "no such " << function;
    return "";
}

bool bigRead(const TraceLine& line) { return line.data.size() > 2 * 256; }
bool pageData(const TraceLine& line) { return line.data.size() == 2 * 256; }
bool bigWrite(const TraceLine& line) { return line.data.size() > 2 * 2048; }

struct Ending {
    const char* name;
    bool fast;
    std::string stopOnLine;
    // Picks the fault from the trace of an undisturbed run.
    std::function<std::string(const std::vector<TraceLine>&)> fault;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class RunEnding : public ProgramRun, public ::testing::WithParamInterface<Ending> {
protected:
    // A clean run first, so a fault can name a call of it.
    std::vector<TraceLine> cleanRun(bool fast) {
        begin();
        load(varied(kImageSize));
        run(0, fast);
        return trace();
    }
};

TEST_P(RunEnding, EndsWithChipSelectHighAndTheControlLineLow) {
    const Ending& ending = GetParam();
    const std::string fault = ending.fault ? ending.fault(cleanRun(ending.fast)) : "";
    begin(fault);
    load(varied(kImageSize));
    programmer.stopOnLine = ending.stopOnLine;
    run(0, ending.fast);
    const Strings sent = writes();
    ASSERT_FALSE(sent.empty());
    const std::string& last = sent.back();
    EXPECT_EQ(last.substr(last.size() - kEndPinWrite.size()), kEndPinWrite) << "last write " << last;
    EXPECT_EQ(programmer->link().bus().lowPinValues(), kEndPins) << "the pin cache must match the wire";
    EXPECT_FALSE(programmer.channelOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Run, RunEnding,
    ::testing::Values(
        Ending{"stopped_in_read_back", false, "Verifying image...", nullptr},
        Ending{"stopped_while_programming", false, "Programming flash...", nullptr},
        Ending{"read_back_fails", false, "",
               [](const std::vector<TraceLine>& t) { return nthCall(t, "FT_Read", bigRead) + "=4"; }},
        Ending{"read_back_cut_short", false, "",
               [](const std::vector<TraceLine>& t) { return nthCall(t, "FT_Read", bigRead) + "=short"; }},
        Ending{"fast_stopped_in_read_back", true, "Verifying image...", nullptr},
        Ending{"fast_sector_read_fails", true, "",
               [](const std::vector<TraceLine>& t) { return nthCall(t, "FT_Read", bigRead) + "=4"; }}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// The last pin write, once the verdict is in: a module lost there leaves the verdict
// standing and a last line that still says what the flash holds; a write that fails
// once is made again, so the control line still falls.
TEST_F(RunEnding, TheReleaseKeepsTheVerdictAndLowersTheControlLineWhileTheModuleAnswers) {
    const std::string lostLine =
        "The module did not answer as it was released (unplugged, or without power): the flash holds the image, "
        "verified...";
    for (const bool fast : {false, true}) {
        const std::vector<TraceLine> clean = cleanRun(fast);
        std::size_t lastWrite = 0;  // from 1, as the faults count calls
        std::size_t writes = 0;
        for (std::size_t i = 0; i < clean.size(); ++i) {
            if (clean[i].function != "FT_Write") continue;
            lastWrite = i + 1;
            ++writes;
        }
        for (const bool lost : {true, false}) {
            SCOPED_TRACE(std::string(fast ? "fast" : "plain") + (lost ? ", module lost" : ", one write failed"));
            begin(lost ? "unplug#" + std::to_string(lastWrite) : "FT_Write#" + std::to_string(writes) + "=4");
            load(varied(kImageSize));
            EXPECT_EQ(run(0, fast), 0u);
            EXPECT_TRUE(logHas("Programming completed..."));
            if (lost) {
                EXPECT_EQ(programmer.log.back(), lostLine);
                continue;
            }
            EXPECT_EQ(programmer.log.back(),
                      "A write failed as the module was released, and went through on a second try: the control "
                      "line is low, the flash holds the image, verified...");
            const Strings sent = this->writes();
            const std::string& last = sent.back();
            EXPECT_EQ(last.substr(last.size() - kEndPinWrite.size()), kEndPinWrite) << "last write " << last;
        }
    }
}

// An operation besides a Program run (info here) that loses its module at its last
// pin write says so: the control line may be left high.
TEST_F(RunEnding, AnOperationThatLosesItsModuleAsItLetsGoSaysSo) {
    begin();
    mark();
    ASSERT_EQ(readInfo(programmer, 0).status, 0u);
    const std::vector<TraceLine> clean = traceSinceMark();
    std::size_t lastWrite = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        if (clean[i].function == "FT_Write") lastWrite = i + 1;
    }
    const std::string lostLine =
        "The module did not answer as it was released (unplugged, or without power): its control line may be left "
        "high...";
    EXPECT_NE(programmer.log.empty() ? "" : programmer.log.back(), lostLine);
    const std::size_t before = trace().size() - clean.size();  // the calls of the scan, counted too
    begin("unplug#" + std::to_string(before + lastWrite));
    programmer.log.clear();
    EXPECT_EQ(readInfo(programmer, 0).status, 0u);
    ASSERT_FALSE(programmer.log.empty());
    EXPECT_EQ(programmer.log.back(), lostLine);
}

class RunStop : public ProgramRun {};

// A stop says what it leaves behind, once.
TEST_F(RunStop, SaysWhatItLeaves) {
    begin();
    load(varied(kImageSize));
    programmer.stopOnLine = "Erasing flash sectors...";
    run();
    EXPECT_TRUE(logHas("Erased so far: 0x000000-0x00ffff, the data that was there is gone...")) << programmer.log.size();
    begin();
    load(varied(kImageSize));
    programmer.stopOnLine = "Verifying image...";
    run();
    EXPECT_TRUE(logHas("Stopped on request..."));
    EXPECT_TRUE(logHas("The whole image was written, but the read-back was stopped: the flash is not verified..."));
    EXPECT_FALSE(logHas("Unable to read from flash device...")) << "a stop is not a read failure";
    begin();
    load(varied(kImageSize));
    programmer.stopOnLine = "Programming flash...";
    run();
    EXPECT_TRUE(logHas("Written so far: 0x000000-0x0000ff; erased and not written: 0x000100-0x01ffff..."));
    begin();
    load(varied(kImageSize));
    programmer.stopOnLine = "Comparing and writing flash sectors...";
    run(0, true);
    EXPECT_TRUE(logHas("Written so far: 0x000000-0x00ffff; the image's sectors after it are as they were..."));
    // A stop once the last page is written, before the read-back begins.
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "plain");
        begin();
        load(varied(kImageSize));
        programmer.stopOnLine.clear();
        programmer.stopAtProgress = {fast ? RunPhase::Write : RunPhase::Program, kImageSize};
        EXPECT_EQ(run(0, fast), kStatusStopped);
        EXPECT_TRUE(logHas("The whole image was written, but the read-back was stopped: the flash is not verified..."))
            << ::testing::PrintToString(programmer.log);
        EXPECT_FALSE(logHas("Verifying image..."));
    }
}

struct CutPage {
    const char* name;
    bool fast;
    std::function<bool(const TraceLine&)> write;
};

class CutPageProgram : public RunEnding {};

// A page program whose data was cut short must be dropped by the flash, not carried
// out half, not even later when chip select rises at the next open.
TEST_F(CutPageProgram, LeavesNoPartialPage) {
    for (const CutPage& cut : {CutPage{"plain", false, pageData}, CutPage{"fast", true, bigWrite}}) {
        SCOPED_TRACE(cut.name);
        const std::string fault = nthCall(cleanRun(cut.fast), "FT_Write", cut.write) + "=short";
        begin(fault);
        const Bytes image = varied(kImageSize);
        load(image);
        run(0, cut.fast);
        ASSERT_EQ(programmer->openDevice(0), 0u);  // its bit-mode reset floats chip select high
        programmer->link().close();
        const Bytes content = flash();
        for (std::size_t page = 0; page < kImageSize; page += kPageSize) {
            const std::size_t n = std::min<std::size_t>(kPageSize, kImageSize - page);
            const bool whole = std::equal(image.begin() + page, image.begin() + page + n, content.begin() + page);
            const auto all = [&](std::uint8_t value) {
                return std::all_of(content.begin() + page, content.begin() + page + n,
                                   [value](std::uint8_t b) { return b == value; });
            };
            EXPECT_TRUE(whole || all(0xFF) || all(kOldContent)) << "page at " << page << " holds part of its data";
        }
    }
}

TEST_F(CutPageProgram, FastRunKeepsItsClockAfterAResynchronisation) {
    const std::string fault = nthCall(cleanRun(true), "FT_Write", bigWrite) + "=short";
    begin(fault);
    load(varied(kImageSize));
    run(0, true);
    const std::vector<TraceLine> lines = traceSinceMark();
    int modeSets = 0;
    int resynchronised = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].function != "FT_SetBitMode" || lines[i].data != "3 2" || ++modeSets == 1) continue;
        const auto next = std::find_if(lines.begin() + static_cast<long>(i), lines.end(),
                                       [](const TraceLine& l) { return l.function == "FT_Write"; });
        ASSERT_NE(next, lines.end());
        EXPECT_EQ(next->data.substr(0, 4), "8a86") << "30 MHz again after the resynchronisation";
        ++resynchronised;
    }
    EXPECT_GT(resynchronised, 0);
}

}  // namespace
