// Power cut at any moment of a run: the run cut short fails, saying the module stopped
// answering, and a fast run afterwards ends verified, the image in place and every byte
// outside it as it was: the bytes after it in its last sector too, written back from
// the journal the cut run left. The cut points are the calls at which an uncut run has
// an erase, a page program or a status write under way, at a spread of moments in each.
// The image is a bitstream: after every cut the module's FPGA finds no bitstream (or,
// where a golden image jumps to the one being written, falls back to the golden one),
// never one it hangs on; after the next run it configures the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/run_vornaflash.h"
#include "tests/engine/image_files.h"
#include "tests/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
constexpr std::size_t kFlashSize = 16 * 1024 * 1024;
constexpr std::size_t kSectorSize = 65536;
constexpr std::size_t kPageSize = 256;
// Its last sector holds 4660 bytes after it, which every run keeps.
constexpr std::size_t kImageSize = 1024 * 1024 - 4660;
// A sector of the image that is all 0xFF, as a bitstream's padding is: after an erase
// cut short, only its weak bits tell it from the image.
constexpr std::size_t kBlankSector = 9;
// Moments of each erase: spread over its busy time, each erase at its own offsets,
// plus its last call before it ends (few bits left, all of them weak).
constexpr int kMomentsPerErase = 5;
// Page programs cut: this many, spread over the run, at the first, middle or last
// call each is under way.
constexpr std::size_t kPagesCut = 50;
constexpr int kExitUnusable = 3;
// Every cut point, or one in this many where the build is instrumented and each run
// takes several times as long.
#ifndef VORNA_CUT_SAMPLE
#define VORNA_CUT_SAMPLE 1
#endif
constexpr std::size_t kCutSample = VORNA_CUT_SAMPLE;

const Strings kQuietWorld = {"VORNA_SIM_DEVICES=", "VORNA_SIM_TRACE=",   "VORNA_SIM_SPEED=",    "VORNA_SIM_TIMING=",
                             "VORNA_SIM_PLUGGED=", "VORNA_SIM_FAULTS=",  "VORNA_SIM_STATS=",    "VORNA_SIM_UNDERWAY="};

struct Moment {
    std::uint64_t call = 0;
    std::string during;
    double done = 0;
};
using Operation = std::vector<Moment>;  // the calls at which one operation is under way

// The underway log of one run, split into its operations: each starts where the kind
// changes or the share done starts again.
std::vector<Operation> operations(const std::filesystem::path& log) {
    std::vector<Operation> found;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Moment moment;
        std::size_t channel = 0;
        fields >> moment.call >> channel;
        std::string word;
        Strings words;
        while (fields >> word) words.push_back(word);
        if (words.size() < 2) continue;
        moment.done = std::stod(words.back());
        words.pop_back();
        for (const std::string& w : words) moment.during += (moment.during.empty() ? "" : " ") + w;
        const bool next = found.empty() || found.back().back().during != moment.during ||
                          moment.done <= found.back().back().done;
        if (next) found.emplace_back();
        found.back().push_back(moment);
    }
    return found;
}

// The call of an operation whose share done is nearest `target`.
std::uint64_t nearest(const Operation& operation, double target) {
    return std::min_element(operation.begin(), operation.end(), [&](const Moment& a, const Moment& b) {
               return std::abs(a.done - target) < std::abs(b.done - target);
           })->call;
}

// The calls to cut at: every erase at moments spread over it, page programs spread over
// the run, every call of a status write.
std::vector<std::uint64_t> cutPoints(const std::vector<Operation>& all) {
    std::vector<const Operation*> erases;
    std::vector<const Operation*> pages;
    std::vector<std::uint64_t> calls;
    for (const Operation& operation : all) {
        const std::string& during = operation.front().during;
        if (during == "erase") erases.push_back(&operation);
        if (during == "page program") pages.push_back(&operation);
        if (during == "status write") {
            for (const Moment& moment : operation) calls.push_back(moment.call);
        }
    }
    for (std::size_t i = 0; i < erases.size(); ++i) {
        const double offset = (static_cast<double>(i) + 0.5) / static_cast<double>(erases.size());
        for (int k = 0; k < kMomentsPerErase; ++k) calls.push_back(nearest(*erases[i], (k + offset) / kMomentsPerErase));
        calls.push_back(erases[i]->back().call);
    }
    const std::size_t step = std::max<std::size_t>(1, pages.size() / kPagesCut);
    for (std::size_t i = 0; i < pages.size(); i += step) {
        const Operation& page = *pages[i];
        const std::size_t at[] = {0, page.size() / 2, page.size() - 1};
        calls.push_back(page[at[(i / step) % 3]].call);
    }
    std::sort(calls.begin(), calls.end());
    calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
    return calls;
}

// What the stats line of a cut channel says the cut found under way.
std::string cutFound(const std::filesystem::path& stats) {
    static const std::regex kCut("\"power_cut\": \\{\"during\": \"([a-z ]+)\"");
    std::smatch match;
    const std::string lines = text(stats);
    return std::regex_search(lines, match, kCut) ? match[1].str() : "no cut";
}

// Where a multiboot row writes its update, behind a golden image at 0 that jumps there.
constexpr std::uint32_t kUpdateAt = 0x800000;

struct Row {
    const char* name;
    Strings cutRun;      // the run the power is cut in
    bool protectsFirst;  // the flash is write-protected before it
    std::size_t fewestCuts;
    bool multiboot = false;  // the image is an update at kUpdateAt, a golden image at 0
    bool oldUpdate = false;  // the flash holds an earlier update there
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PowerCut : public InWorkFolder<::testing::TestWithParam<Row>> {
protected:
    void SetUp() override {
        InWorkFolder::SetUp();
        std::uint32_t seed = 0x2545F491;
        const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
        image = bitstreamOfSize(kImageSize, next);
        std::fill_n(image.begin() + kBlankSector * kSectorSize, kSectorSize, 0xFF);
        std::fill_n(image.begin() + 3 * kPageSize, 2 * kPageSize, 0xFF);  // pages the runs skip
        writeBytes(dir / "design.bin", image);
        other.resize(kFlashSize);
        for (auto& b : other) b = static_cast<std::uint8_t>(next() >> 24);
        imageAt = GetParam().multiboot ? kUpdateAt : 0;
        if (GetParam().multiboot) {
            const Bytes stream = image_files::configurationStream(image_files::goldenJumpingTo(kUpdateAt));
            std::copy(stream.begin(), stream.end(), other.begin());
        }
        if (GetParam().oldUpdate) {
            const Bytes earlier = bitstreamOfSize(kImageSize, next);
            std::copy(earlier.begin(), earlier.end(), other.begin() + kUpdateAt);
        }
        expected = other;
        std::copy(image.begin(), image.end(), expected.begin() + imageAt);
    }

    // An x4 stream of exactly `size` bytes, its configuration data drawn from `next`:
    // sectors and pages of it can be made 0xFF without touching its packets.
    template <typename Next>
    static Bytes bitstreamOfSize(std::size_t size, Next& next) {
        image_files::Design design;
        design.width = 4;
        design.data.resize(4);
        const std::size_t packets = image_files::configurationStream(design).size() - design.data.size();
        design.data.resize(size - packets);
        for (auto& b : design.data) b = static_cast<std::uint8_t>(next() >> 24);
        return image_files::configurationStream(design);
    }

    // The module powered up again after a cut, as a user finds it: what its FPGA made
    // of the flash.
    std::string bootAfterCut() {
        EXPECT_EQ(run({"info"}).status, 0);
        return text(dir / "flash" / "flash0.boot");
    }
    std::string boot() const { return text(dir / "flash" / "flash0.boot"); }
    // What flash0.boot says once the image is in place.
    std::string booted() const {
        return "{\"done\":true,\"from\":" + std::to_string(imageAt) +
               ",\"idcode\":\"0x03651093\",\"width\":4,\"fallback\":false,\"reason\":\"\"}\n";
    }

    // A module whose flash holds the other data, protected if the row asks.
    void freshModule() {
        std::filesystem::remove_all(dir / "flash");
        std::filesystem::create_directories(dir / "flash");
        writeBytes(dir / "flash" / "flash0.bin", other);
        if (GetParam().protectsFirst) {
            ASSERT_EQ(run({"protect"}).status, 0);
        }
    }

    // Without faults, statistics or a log unless `settings` give them.
    Result run(const Strings& arguments, const Strings& settings = {}) {
        Strings environment = kQuietWorld;
        environment.insert(environment.end(), settings.begin(), settings.end());
        return runVornaflash(dir, arguments, environment);
    }

    static bool journalGone() {
        const std::filesystem::path folder = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "vornaflash" / "journal";
        std::error_code missing;
        return !std::filesystem::exists(folder, missing) || std::filesystem::is_empty(folder);
    }

    Bytes image;
    Bytes other;
    Bytes expected;  // the image, and the other data after it
    std::uint32_t imageAt = 0;
};

TEST_P(PowerCut, TheRunAfterACutAtAnyMomentEndsVerified) {
    const Row& row = GetParam();
    freshModule();
    // The uncut run, to see where operations are under way.
    const std::string underway = "VORNA_SIM_UNDERWAY=" + (dir / "underway.txt").string();
    ASSERT_EQ(run(row.cutRun, {underway}).status, 0);
    const std::vector<std::uint64_t> calls = cutPoints(operations(dir / "underway.txt"));
    ASSERT_GE(calls.size(), row.fewestCuts);

    std::map<std::string, int> cut;  // by what the cut found under way
    for (std::size_t i = 0; i < calls.size(); i += kCutSample) {
        const std::uint64_t call = calls[i];
        SCOPED_TRACE("power cut at call " + std::to_string(call));
        freshModule();
        const std::filesystem::path stats = dir / "stats.json";
        std::filesystem::remove(stats);
        const Result first = run(row.cutRun, {"VORNA_SIM_FAULTS=power#" + std::to_string(call),
                                              "VORNA_SIM_STATS=" + stats.string()});
        EXPECT_EQ(first.status, kExitUnusable) << first.err;
        EXPECT_NE(first.err.find("vornaflash: the module stopped answering during the "), std::string::npos) << first.err;
        ++cut[cutFound(stats)];

        // Never a header in front of a broken bitstream: no bitstream (the golden one
        // where it jumps), the whole old one, or, cut as its sync word went in, the
        // whole new one.
        const std::string afterCut = bootAfterCut();
        const std::string golden = "{\"done\":true,\"from\":0,\"idcode\":\"0x03651093\",\"width\":1,"
                                   "\"fallback\":true,\"reason\":\"\"}\n";
        const bool nothing = afterCut.find("\"reason\":\"no sync word in the flash") != std::string::npos;
        EXPECT_TRUE(afterCut == (row.multiboot ? golden : "") || nothing || afterCut == booted()) << afterCut;
        EXPECT_TRUE(row.multiboot ? !nothing : afterCut != golden) << afterCut;

        if (row.protectsFirst) {
            const Result again = run(row.cutRun);
            ASSERT_EQ(again.status, 0) << again.err;
        }
        Strings fast = {"program", "--fast", "design.bin"};
        if (row.multiboot) fast.insert(fast.end(), {"--offset", "8M"});
        const Result second = run(fast);
        ASSERT_EQ(second.status, 0) << second.out << second.err;
        EXPECT_NE(second.out.find("Programming completed..."), std::string::npos);
        EXPECT_EQ(boot(), booted());
        const Bytes flash = readBytes(dir / "flash" / "flash0.bin");
        EXPECT_EQ(firstDifference(flash, expected, imageAt, imageAt + kImageSize), "") << "the image";
        ASSERT_EQ(firstDifference(flash, expected, 0, imageAt), "") << "before the image";
        ASSERT_EQ(firstDifference(flash, expected, imageAt + kImageSize, kFlashSize), "")
            << "outside the image, the kept bytes too";
        EXPECT_FALSE(std::filesystem::exists(dir / "flash" / "flash0.weak")) << "weak bits left in the image";
        EXPECT_TRUE(journalGone()) << "the journal goes once the kept bytes are back";
    }

    std::string counts;
    int total = 0;
    for (const auto& [during, n] : cut) {
        counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + during;
        total += n;
    }
    const std::string sampled = kCutSample > 1 ? ", 1 in " + std::to_string(kCutSample) + " of " +
                                                     std::to_string(calls.size())
                                               : "";
    std::printf("power cut matrix, %s: %d cut points (%s%s); every run after them ended verified\n", row.name, total,
                counts.c_str(), sampled.c_str());
    EXPECT_EQ(cut.count("none"), 0u) << "a cut point found nothing under way";
    EXPECT_EQ(cut.count("no cut"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Matrix, PowerCut,
                         ::testing::Values(Row{"plain", {"program", "design.bin"}, false, 100},
                                           Row{"fast", {"program", "--fast", "design.bin"}, false, 100},
                                           Row{"unprotect", {"unprotect"}, true, 10},
                                           Row{"multiboot", {"program", "design.bin", "--offset", "8M"}, false, 100, true},
                                           Row{"multiboot_fast", {"program", "--fast", "design.bin", "--offset", "8M"},
                                               false, 100, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sector that reads erased once may hold bits an erase cut short left weak: the fast
// run reads it a second time before it takes it for erased. Each case is an erased
// flash with one weak bit, at or next to the first or last byte of a sector of data or
// of one the image leaves all 0xFF (where a 0 bit of the image would make it solid, the
// nearest byte without). The emulator draws weak reads repeatably within a process: these
// bits read 1 in the run's first read of their sector and 0 in its second.
struct WeakBit {
    const char* name;
    std::uint32_t address;
    std::uint8_t bit;
};

void PrintTo(const WeakBit& c, std::ostream* out) { *out << c.name; }

class WeakBits : public InWorkFolder<::testing::TestWithParam<WeakBit>> {
protected:
    void SetUp() override {
        InWorkFolder::SetUp();
        image.resize(2 * kSectorSize, 0xFF);  // a sector of data, then a blank one
        for (std::size_t i = 0; i < kSectorSize; ++i) image[i] = static_cast<std::uint8_t>(i * 37 + i / 253);
        writeBytes(dir / "design.bin", image);
    }

    Bytes image;
};

TEST_P(WeakBits, ASectorThatReadsErasedOnceIsReadAgainBeforeItIsLeftUnerased) {
    const WeakBit& c = GetParam();
    ASSERT_NE(image[c.address] & c.bit, 0) << "the image leaves the weak bit 1";
    writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, 0xFF));
    char weak[32];
    std::snprintf(weak, sizeof weak, "0x%06x 0x%02x\n", c.address, c.bit);
    std::ofstream(dir / "flash" / "flash0.weak") << weak;

    const Result run = runVornaflash(dir, {"program", "--fast", "design.bin"},
                                     {"VORNA_SIM_DEVICES=", "VORNA_SIM_FAULTS=", "VORNA_SIM_TRACE=", "VORNA_SIM_TIMING="});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::uint32_t sector = c.address / kSectorSize * kSectorSize;
    char line[128];
    std::snprintf(line, sizeof line, "The sector at 0x%06x read erased, then not: an erase cut short left bits", sector);
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
    // The other sector: blank, it holds the image already; erased, it takes the data unerased.
    EXPECT_NE(run.out.find(sector == 0 ? "Sectors: 1 already held the image, 0 were programmed without an erase, 1 were erased"
                                       : "Sectors: 0 already held the image, 1 were programmed without an erase, 1 were erased"),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "flash" / "flash0.weak")) << "the erase takes the weak bits";
    const Bytes flash = readBytes(dir / "flash" / "flash0.bin");
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

INSTANTIATE_TEST_SUITE_P(Edges, WeakBits,
                         ::testing::Values(WeakBit{"DataSectorStart", 0x000002, 0x40},
                                           WeakBit{"DataSectorEnd", 0x00ffff, 0x08},
                                           WeakBit{"BlankSectorFirstByte", 0x010000, 0x01},
                                           WeakBit{"BlankSectorLastByte", 0x01ffff, 0x02}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An image that ends just past a sector's start, where the bytes kept after it hold an
// old bitstream's header: the run programs that old sync word to 0 before its first
// erase, so a cut leaves no old header in front of half-erased data. A cut between the
// two leaves the kept bytes with bits cleared; the next run erases their sector, as the
// cut one meant to, and writes them back whole.
class OldHeaderKept : public InWorkFolder<> {
protected:
    static constexpr std::uint32_t kOldAt = 0x100000;

    void SetUp() override {
        InWorkFolder::SetUp();
        std::uint32_t seed = 0x9E3779B9;
        other.resize(kFlashSize);
        for (auto& b : other) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        const Bytes old = image_files::configurationStream(image_files::Design());
        std::copy(old.begin(), old.end(), other.begin() + kOldAt);
        image_files::Design design;
        design.data.assign(4, 0x3C);
        const std::size_t packets = image_files::configurationStream(design).size() - design.data.size();
        design.data.assign(kOldAt + 16 - packets, 0x3C);
        image = image_files::configurationStream(design);
        writeBytes(dir / "design.bin", image);
        expected = other;
        std::copy(image.begin(), image.end(), expected.begin());
    }
    Result run(const Strings& arguments, const Strings& settings = {}) {
        Strings environment = kQuietWorld;
        environment.insert(environment.end(), settings.begin(), settings.end());
        return runVornaflash(dir, arguments, environment);
    }

    Bytes other;
    Bytes image;
    Bytes expected;
};

TEST_F(OldHeaderKept, ACutBeforeTheEraseIsMendedByTheNextRun) {
    ASSERT_EQ(image.size(), kOldAt + 16) << "the old sync word, at 0x100030, lies in the kept bytes";
    for (const char* mode : {"plain", "fast"}) {
        Strings cutRun = {"program", "design.bin"};
        if (std::string(mode) == "fast") cutRun.push_back("--fast");
        writeBytes(dir / "flash" / "flash0.bin", other);
        ASSERT_EQ(run(cutRun, {"VORNA_SIM_UNDERWAY=" + (dir / "underway.txt").string()}).status, 0);
        // Once the old sync word is zeroed: the first erase (the other sector's), then
        // the kept bytes' sector's, whose end leaves the zeroed bits weak.
        std::vector<const Operation*> erases;
        const std::vector<Operation> all = operations(dir / "underway.txt");
        for (const Operation& operation : all) {
            if (operation.front().during == "erase") erases.push_back(&operation);
        }
        std::filesystem::remove(dir / "underway.txt");
        ASSERT_GE(erases.size(), 2u);
        std::vector<std::uint64_t> calls;
        for (const Operation* erase : {erases.front(), erases.back()}) {
            for (const double share : {0.0, 0.5, 0.9, 0.97, 1.0}) calls.push_back(nearest(*erase, share));
        }
        for (const std::uint64_t call : calls) {
            SCOPED_TRACE(std::string(mode) + ", power cut at call " + std::to_string(call));
            writeBytes(dir / "flash" / "flash0.bin", other);
            const Result cut = run(cutRun, {"VORNA_SIM_FAULTS=power#" + std::to_string(call)});
            EXPECT_EQ(cut.status, kExitUnusable);
            const Result next = run({"program", "--fast", "design.bin"});
            ASSERT_EQ(next.status, 0) << next.out << next.err;
            EXPECT_EQ(firstDifference(readBytes(dir / "flash" / "flash0.bin"), expected, 0, kFlashSize), "");
            EXPECT_EQ(text(dir / "flash" / "flash0.boot"),
                      "{\"done\":true,\"from\":0,\"idcode\":\"0x03651093\",\"width\":1,\"fallback\":false,"
                      "\"reason\":\"\"}\n");
        }
    }
}

// A run refused once an earlier run's kept bytes went back says so: those sectors
// were erased and written, nothing else.
TEST_F(OldHeaderKept, ARefusalAfterTheKeptBytesWentBackSaysSo) {
    writeBytes(dir / "flash" / "flash0.bin", other);
    ASSERT_EQ(run({"program", "design.bin"}, {"VORNA_SIM_UNDERWAY=" + (dir / "underway.txt").string()}).status, 0);
    std::uint64_t firstErase = 0;
    for (const Operation& operation : operations(dir / "underway.txt")) {
        if (operation.front().during == "erase") {
            firstErase = nearest(operation, 0.5);
            break;
        }
    }
    ASSERT_NE(firstErase, 0u);
    writeBytes(dir / "flash" / "flash0.bin", other);
    EXPECT_EQ(run({"program", "design.bin"}, {"VORNA_SIM_FAULTS=power#" + std::to_string(firstErase)}).status,
              kExitUnusable);
    // Its gap before 0x100100 keeps the old header, whose data the file writes over.
    writeBytes(dir / "gap.mcs", image_files::asBytes(image_files::intelHex({{0, image}, {kOldAt + 0x100, Bytes(64, 0)}})));
    const Result refused = run({"program", "gap.mcs"});
    EXPECT_EQ(refused.status, kExitUnusable);
    EXPECT_NE(refused.err.find("nothing was erased but for the sectors where an earlier run's kept bytes went back"),
              std::string::npos)
        << refused.err;
    ASSERT_EQ(run({"program", "design.bin"}).status, 0);
    EXPECT_EQ(firstDifference(readBytes(dir / "flash" / "flash0.bin"), expected, 0, kFlashSize), "");
}

}  // namespace
