// What a flash says of itself: every part of the table against its own SFDP, the part
// report, a flash whose SFDP differs from its row refused, and a flash the table does
// not know programmed on its own description (--sfdp) only after its erase was tried,
// a lying one refused with the flash around the tried sector as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/run_vornaflash.h"
#include "tests/engine/image_files.h"
#include "tests/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
constexpr std::size_t k16MiB = 16u << 20;
constexpr std::size_t k32MiB = 32u << 20;
constexpr std::uint8_t kOld = 0x5A;
constexpr std::size_t kImageSize = 300000;  // its last sector, 0x040000, holds 0x093e0 of it
constexpr std::uint32_t kLastSector = 0x40000;
constexpr std::uint32_t kSector = 0x10000;
// A maker's ID the table has no part of (GigaDevice's), 16 MiB.
const std::string kUnknown = "id:c84018";

class CliSfdp : public InWorkFolder<> {
protected:
    void SetUp() override {
        InWorkFolder::SetUp();
        oldFlash(k16MiB);
        image = Bytes(kImageSize);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        writeBytes(dir / "image.bin", image);
    }
    void oldFlash(std::size_t size) { writeBytes(dir / "flash" / "flash0.bin", Bytes(size, kOld)); }
    Result run(const Strings& arguments, const std::string& part, const Strings& more = {}) {
        Strings environment{"VORNA_SIM_FLASH_PART=" + part, "XDG_STATE_HOME=" + (dir / "state").string()};
        environment.insert(environment.end(), more.begin(), more.end());
        return runVornaflash(dir, arguments, environment);
    }
    Bytes flash() const { return readBytes(dir / "flash" / "flash0.bin"); }
    // The flash as a run of the image at `offset` leaves it, the rest old.
    Bytes programmed(std::size_t size, std::uint32_t offset = 0) const {
        Bytes expected(size, kOld);
        std::copy(image.begin(), image.end(), expected.begin() + offset);
        return expected;
    }
    bool journalLeft() const {
        const std::filesystem::path journals = dir / "state" / "vornaflash" / "journal";
        return std::filesystem::exists(journals) && !std::filesystem::is_empty(journals);
    }

    Bytes image;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each emulated part's report: what its SFDP says, and that the table's row agrees.
struct Report {
    const char* part;
    const char* size;
    const char* erases;
    const char* quad;
};

void PrintTo(const Report& r, std::ostream* out) { *out << r.part; }

TEST_F(CliSfdp, EveryPartOfTheTableAgreesWithItsSfdpAndReportsIt) {
    const Report reports[] = {
        {"N25Q128A", "size 16 MiB, 3-byte addresses", "4 KiB (0x20), 64 KiB (0xd8)", "none (000)"},
        {"MT25QL128", "size 16 MiB, 3-byte addresses", "4 KiB (0x20), 64 KiB (0xd8)", "none (000)"},
        {"W25Q128JV", "size 16 MiB, 3-byte addresses", "4 KiB (0x20), 64 KiB (0xd8)", "kept by a one-byte status write (100)"},
        {"W25Q128JV-M", "size 16 MiB, 3-byte addresses", "4 KiB (0x20), 64 KiB (0xd8)", "kept by a one-byte status write (100)"},
        {"MX25L12835F", "size 16 MiB, 3-byte addresses", "4 KiB (0x20), 64 KiB (0xd8)", "bit 6 of the status register (010)"},
        {"S25FL128S", "size 16 MiB, 3- or 4-byte addresses", "4 KiB (0x20, 4-byte 0x21), 64 KiB (0xd8, 4-byte 0xdc)",
         "which a one-byte status write clears (001)"},
        {"MT25QL256", "size 32 MiB, 3- or 4-byte addresses", "4 KiB (0x20, 4-byte 0x21), 64 KiB (0xd8, 4-byte 0xdc)",
         "none (000)"},
        {"S25FL128S-256K", "size 16 MiB, 3- or 4-byte addresses", "256 KiB (0xd8, 4-byte 0xdc)",
         "which a one-byte status write clears (001)"},
        {"W25Q256JV", "size 32 MiB, 3- or 4-byte addresses", "4 KiB (0x20, 4-byte 0x21), 64 KiB (0xd8, 4-byte 0xdc)",
         "kept by a one-byte status write (100)"},
    };
    for (const Report& r : reports) {
        SCOPED_TRACE(r.part);
        const Result report = run({"info", "--part-report"}, r.part);
        ASSERT_EQ(report.status, 0) << report.err;
        EXPECT_TRUE(has(report.out, "part report\nID (0x9f): ")) << report.out;
        EXPECT_TRUE(has(report.out, "status register (0x05): 0x")) << report.out;
        EXPECT_TRUE(has(report.out, "  000000: 53 46 44 50 06 01")) << report.out;  // "SFDP", revision 1.6
        EXPECT_TRUE(has(report.out, "parameter table ff00, revision 1.6, 16 DWORDs at 0x000030:")) << report.out;
        EXPECT_TRUE(has(report.out, std::string("  ") + r.size + "\n")) << report.out;
        EXPECT_TRUE(has(report.out, std::string("  erase types: ") + r.erases + "\n")) << report.out;
        EXPECT_TRUE(has(report.out, r.quad)) << report.out;
        EXPECT_TRUE(has(report.out, std::string("the table's ") + r.part +
                                        " agrees with it on size, sector erase and addressing"))
            << report.out;
        EXPECT_FALSE(has(report.out, "not believed")) << report.out;
        // A plain info says the same, without the hex.
        const Result info = run({"info"}, r.part);
        EXPECT_TRUE(has(info.out, std::string("  erase types: ") + r.erases)) << info.out;
        EXPECT_FALSE(has(info.out, "part report")) << info.out;
    }
}

// A flash whose ID names a row (or is taken for one) but whose SFDP says otherwise.
TEST_F(CliSfdp, AFlashThatDescribesItselfOtherwiseThanItsRowIsRefusedBeforeErasing) {
    struct Case {
        const char* name;
        std::string part;
        Strings extra;
        const char* line;
    };
    const Case cases[] = {
        {"known_id_twice_the_size", "id:20ba18100000,size=32", {},
         "size: the table says 16 MiB, the flash says 32 MiB"},
        {"known_id_256k_sectors", "id:20ba18100000,sector=256", {},
         "sector erase: the table says 64 KiB (0xd8), the flash says 4 KiB (0x20), 256 KiB (0xd8)"},
        {"forced_on_another_size", kUnknown + ",size=32", {"--force-part", "N25Q128A"},
         "size: the table says 16 MiB, the flash says 32 MiB"},
        {"forced_3_byte_on_4_byte_only_row", kUnknown, {"--force-part", "MT25QL256"},
         "size: the table says 32 MiB, the flash says 16 MiB; sector erase: the table says 64 KiB (0xdc), the flash "
         "says 4 KiB (0x20), 64 KiB (0xd8); addressing: the table says 4-byte commands, the flash says 3-byte "
         "addresses and gives no 4-byte instruction table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oldFlash(has(c.part, "size=32") ? k32MiB : k16MiB);
        const Bytes before = flash();
        Strings arguments{"program", "image.bin"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        const Result r = run(arguments, c.part);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "its own description (SFDP) differs from the table: ")) << r.out;
        EXPECT_TRUE(has(r.out, c.line)) << r.out;
        EXPECT_TRUE(has(r.err, "the flash describes itself otherwise than the table's part")) << r.err;
        EXPECT_EQ(flash(), before);
        // info says where they differ, and the read-only commands refuse the same.
        if (!c.extra.empty()) continue;
        EXPECT_TRUE(has(run({"info"}, c.part).out, std::string("differs from the table's N25Q128A: ") + c.line));
        EXPECT_EQ(run({"verify", "image.bin"}, c.part).status, 3);
        const std::string status = text(dir / "flash" / "flash0.status");
        const Result protect = run({"protect"}, c.part);
        EXPECT_EQ(protect.status, 3) << protect.out << protect.err;
        EXPECT_TRUE(has(protect.err, std::string("differs from the table: ") + c.line)) << protect.err;
        EXPECT_EQ(text(dir / "flash" / "flash0.status"), status) << "nothing was written";
    }
}

// Its 256 KiB erase would take bytes a run keeps with each 64 KiB sector the runs erase
// and compare in: it is named, read and verified, never programmed.
TEST_F(CliSfdp, TheS25fl128sOfUniform256KiBSectorsIsNamedAndNeverProgrammed) {
    const std::string part = "S25FL128S-256K";
    EXPECT_TRUE(has(run({"info"}, part).out, "Infineon S25FL128S-256K, 16 MiB (ID 01 20 18)"));
    for (const char* mode : {"--offset=0", "--fast"}) {
        const Result r = run({"program", "image.bin", mode}, part);
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_TRUE(has(r.out, "The flash is a S25FL128S-256K (ID 01 20 18), whose sectors are 256 KiB: this tool "
                               "erases and compares 64 KiB sectors")) << r.out;
        EXPECT_TRUE(has(r.err, "the flash's sectors are larger than the 64 KiB this tool erases")) << r.err;
    }
    EXPECT_EQ(flash(), Bytes(k16MiB, kOld));
    writeBytes(dir / "old.bin", Bytes(kImageSize, kOld));
    EXPECT_EQ(run({"verify", "old.bin"}, part).status, 0);
    const Result forced = run({"program", "image.bin", "--force-part", "S25FL128S"}, part);
    EXPECT_TRUE(has(forced.out, "a S25FL128S-256K, not a S25FL128S")) << forced.out;
    EXPECT_EQ(flash(), Bytes(k16MiB, kOld));
}

TEST_F(CliSfdp, AnUnknownPartIsProgrammedVerifiedAndBootedOnlyWithSfdp) {
    const Bytes design = image_files::configurationData(image);
    writeBytes(dir / "design.bit", image_files::bitstream(design));
    const Result refused = run({"program", "design.bit"}, kUnknown);
    EXPECT_EQ(refused.status, 3);
    EXPECT_TRUE(has(refused.err, "--sfdp programs it as its SFDP describes it")) << refused.err;
    EXPECT_EQ(flash(), Bytes(k16MiB, kOld));

    const Result r = run({"program", "design.bit", "--sfdp"}, kUnknown);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "a part this tool does not know: it is taken as its SFDP describes it (16 MiB, 64 KiB "
                           "erase 0xd8, 3 address bytes), as asked...")) << r.out;
    EXPECT_TRUE(has(r.out, "The erase test passed: 0xd8 on the sector at 0x000000 took exactly its 64 KiB")) << r.out;
    EXPECT_TRUE(has(r.out, "Programming completed...")) << r.out;
    const Bytes& stream = design;  // what a .bit's configuration data puts in the flash
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), flash().begin()));
    EXPECT_NE(text(dir / "flash" / "flash0.boot").find("\"done\":true"), std::string::npos)
        << text(dir / "flash" / "flash0.boot");
    EXPECT_EQ(run({"verify", "design.bit", "--sfdp"}, kUnknown).status, 0);
    EXPECT_EQ(run({"read", "out.bin", "--length", "4096", "--sfdp"}, kUnknown).status, 0);
    EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + 4096, readBytes(dir / "out.bin").begin()));
    const Result info = run({"info", "--sfdp"}, kUnknown);
    EXPECT_TRUE(has(info.out, "taken as it describes itself (--sfdp): manufacturer 0xc8, memoryType 0x40, capacity "
                              "0x18, size 16 MiB")) << info.out;
    EXPECT_TRUE(has(info.out, "protected: nothing, no block-protect bit is set")) << info.out;
}

// Described parts of other shapes: past 16 MiB on their 4-byte commands, a 512-byte page.
TEST_F(CliSfdp, DescribedPartsOfOtherShapesKeepEveryByteOutsideTheImage) {
    struct Case {
        const char* name;
        std::string part;
        std::size_t size;
        std::uint32_t offset;
        const char* taken;
    };
    const Case cases[] = {
        {"past_16_mib", "id:c84019,size=32", k32MiB, 0x1800000, "(32 MiB, 64 KiB erase 0xdc, 4 address bytes)"},
        {"page_512", kUnknown + ",page=512", k16MiB, 0x20000, "(16 MiB, 64 KiB erase 0xd8, 3 address bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oldFlash(c.size);
        const Result r = run({"program", "image.bin", "--offset", std::to_string(c.offset), "--sfdp"}, c.part);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, c.taken)) << r.out;
        EXPECT_EQ(flash(), programmed(c.size, c.offset));
        EXPECT_FALSE(journalLeft());
    }
}

TEST_F(CliSfdp, AnEraseOfAnotherSizeThanItsSfdpSaysIsRefusedWithTheFlashAroundItAsItWas) {
    struct Case {
        const char* name;
        std::string part;
        const char* line;
    };
    // Each erase 0xd8 its SFDP says takes 64 KiB; the first erases 256 KiB, the others less.
    const Case cases[] = {
        {"erases_more", kUnknown + ",sector=256,sfdp-sector=64",
         "but erasing the sector at 0x000000 also changed 0x010000-0x03ffff: it erases more. Those bytes were "
         "written back and read back equal"},
        {"erases_4k", kUnknown + ",sector=4,sfdp-sector=64",
         "but erasing the sector at 0x000000 left 0x001000 unerased: it erases less"},
        {"erases_32k", kUnknown + ",sector=32,sfdp-sector=64",
         "but erasing the sector at 0x000000 left 0x008000 unerased: it erases less"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oldFlash(k16MiB);
        const Result r = run({"program", "image.bin", "--sfdp"}, c.part);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "The erase test failed: the flash's SFDP says its erase 0xd8 takes 64 KiB, but ")) << r.out;
        EXPECT_TRUE(has(r.out, c.line)) << r.out;
        EXPECT_TRUE(has(r.err, "the flash's erase does not take the 64 KiB it should")) << r.err;
        const Bytes after = flash();
        // The tried sector is the run's to erase; every byte outside it is as it was.
        for (std::size_t at = 0; at < after.size(); ++at) {
            if (at < kSector) continue;
            ASSERT_EQ(after[at], kOld) << "at " << at;
        }
        EXPECT_FALSE(journalLeft());
    }
}

// The first call at which the run's `nth` erase is more than half done, as the
// emulator's list of operations under way says: where a power cut leaves it partial.
std::string halfwayThroughErase(const std::filesystem::path& underway, int nth) {
    std::ifstream lines(underway);
    std::string line;
    int erases = 0;
    double share = 1;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string call, channel, operation;
        double done = 0;
        fields >> call >> channel >> operation >> done;
        if (operation != "erase") continue;
        if (done < share) ++erases;
        share = done;
        if (erases == nth && done > 0.5) return call;
    }
    return "";
}

// A lying erase cut short by a power cut: the bytes it took around the sector were in
// the journal before it, and the next run puts them back whatever its own test says.
TEST_F(CliSfdp, ALyingEraseCutShortLosesNothingAroundIt) {
    const std::string lying = kUnknown + ",sector=256,sfdp-sector=64";
    const Strings arguments{"program", "image.bin", "--offset", "0x10000", "--sfdp"};
    const std::filesystem::path underway = dir / "underway.txt";
    run(arguments, lying, {"VORNA_SIM_UNDERWAY=" + underway.string()});
    const std::string cutAt = halfwayThroughErase(underway, 1);
    ASSERT_FALSE(cutAt.empty());
    oldFlash(k16MiB);
    std::filesystem::remove_all(dir / "state");
    const Result cut = run(arguments, lying, {"VORNA_SIM_FAULTS=power#" + cutAt});
    EXPECT_NE(cut.status, 0);
    EXPECT_TRUE(has(cut.out, "Keeping the 3 sectors around the erase test that hold data and the run does not "
                             "erase (0x000000-0x00ffff and 0x060000-0x07ffff)")) << cut.out;
    EXPECT_TRUE(journalLeft());
    const Bytes cutShort = flash();
    EXPECT_FALSE(std::all_of(cutShort.begin(), cutShort.begin() + kSector, [](std::uint8_t b) { return b == kOld; }))
        << "the cut erase reached the sector before the image";
    const Result next = run(arguments, lying);
    EXPECT_EQ(next.status, 3) << next.out;
    EXPECT_TRUE(has(next.out, "they are written back from it")) << next.out;
    // The image's own sectors are the run's to erase; every byte outside them is as it was.
    const Bytes after = flash();
    const std::size_t imageEnd = 0x60000;
    EXPECT_TRUE(std::all_of(after.begin(), after.begin() + kSector, [](std::uint8_t b) { return b == kOld; }));
    EXPECT_TRUE(std::all_of(after.begin() + imageEnd, after.end(), [](std::uint8_t b) { return b == kOld; }));
    EXPECT_FALSE(journalLeft());
}

// An erase an earlier run cut short leaves weak bits in the image's sectors: they are the
// run's to erase, and never taken for bytes a lying erase took.
TEST_F(CliSfdp, WeakBitsInTheImagesOwnSectorsFailNoTest) {
    Bytes five(5 * kSector);
    for (std::size_t i = 0; i < five.size(); ++i) five[i] = static_cast<std::uint8_t>(i * 11 + i / 509);
    writeBytes(dir / "five.bin", five);
    // Where the run's own erase of its second sector is half done: the fourth erase under
    // way, after the tests' two and its first sector's.
    const std::filesystem::path underway = dir / "underway.txt";
    run({"program", "five.bin", "--sfdp"}, kUnknown, {"VORNA_SIM_UNDERWAY=" + underway.string()});
    const std::string cutAt = halfwayThroughErase(underway, 4);
    ASSERT_FALSE(cutAt.empty());
    oldFlash(k16MiB);
    EXPECT_NE(run({"program", "five.bin", "--sfdp"}, kUnknown, {"VORNA_SIM_FAULTS=power#" + cutAt}).status, 0);
    for (int i = 0; i < 2; ++i) {
        const Result again = run({"program", "five.bin", "--sfdp"}, kUnknown);
        ASSERT_EQ(again.status, 0) << again.out;
        EXPECT_FALSE(has(again.out, "erases more")) << again.out;
    }
    Bytes expected(k16MiB, kOld);
    std::copy(five.begin(), five.end(), expected.begin());
    EXPECT_EQ(flash(), expected);
}

// Weak bits an interrupted run left in a sector a later, shorter image does not erase:
// the test neither counts nor keeps them, so it passes and leaves no journal behind.
TEST_F(CliSfdp, WeakBitsAroundTheTestAreNeitherCountedNorKept) {
    Bytes five(5 * kSector);
    for (std::size_t i = 0; i < five.size(); ++i) five[i] = static_cast<std::uint8_t>(i * 11 + i / 509);
    writeBytes(dir / "five.bin", five);
    const Bytes two(five.begin(), five.begin() + 2 * kSector);
    writeBytes(dir / "two.bin", two);
    // Cut halfway through the run's own erase of 0x030000: its sixth erase under way,
    // after the tests' two and the sectors before it.
    const std::filesystem::path underway = dir / "underway.txt";
    run({"program", "five.bin", "--sfdp"}, kUnknown, {"VORNA_SIM_UNDERWAY=" + underway.string()});
    const std::string cutAt = halfwayThroughErase(underway, 6);
    ASSERT_FALSE(cutAt.empty());
    oldFlash(k16MiB);
    EXPECT_NE(run({"program", "five.bin", "--sfdp"}, kUnknown, {"VORNA_SIM_FAULTS=power#" + cutAt}).status, 0);
    for (int i = 0; i < 3; ++i) {
        const Result r = run({"program", "two.bin", "--sfdp"}, kUnknown);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(has(r.out, "holds bits an erase cut short left weak: the erase test does not count them")) << r.out;
        EXPECT_FALSE(journalLeft());
    }
    EXPECT_TRUE(std::equal(two.begin(), two.end(), flash().begin()));
}

// A part forced on an ID the table does not have is tried the same way: a forced name
// is no proof of what its erase takes.
TEST_F(CliSfdp, APartForcedOnAnUnknownIdIsTriedFirst) {
    const Result r = run({"program", "image.bin", "--offset", "0x30000", "--force-part", "N25Q128A"},
                         kUnknown + ",sector=256,sfdp-sector=64");
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(has(r.out, "The erase test failed: taken for a N25Q128A, its erase 0xd8 takes 64 KiB, but erasing "
                           "the sector at 0x030000 also changed 0x000000-0x02ffff: it erases more.")) << r.out;
    Bytes expected(k16MiB, kOld);
    std::fill_n(expected.begin() + 0x30000, kSector, 0xFF);
    EXPECT_EQ(flash(), expected);
    EXPECT_FALSE(journalLeft());
}

// The image's last sector, where the bytes after it are kept: they stay, whatever the erase.
TEST_F(CliSfdp, TheTestOfTheLastSectorKeepsTheBytesAfterTheImage) {
    oldFlash(k16MiB);
    const Result r = run({"program", "image.bin", "--offset", "0x10000", "--sfdp"}, kUnknown + ",sector=256,sfdp-sector=64");
    EXPECT_EQ(r.status, 3) << r.out;
    // Only the tried sector changed: the run's own sectors it took were written back too.
    Bytes expected(k16MiB, kOld);
    std::fill_n(expected.begin() + kSector, kSector, 0xFF);
    EXPECT_EQ(flash(), expected);
    const Result passed = run({"program", "image.bin", "--sfdp"}, kUnknown);
    ASSERT_EQ(passed.status, 0) << passed.out;
    EXPECT_TRUE(has(passed.out, "Trying the flash's 64 KiB erase on the sector at 0x040000 first...")) << passed.out;
    EXPECT_EQ(flash(), programmed(k16MiB));
}

// An Intel HEX file's gap in the tried sector's last page: its bytes are kept, so the
// test marks none of them, and a failed test leaves them and no journal.
TEST_F(CliSfdp, TheTestNeverMarksABytePlacedNowhere) {
    const Bytes low(0xFF00, 0x11);
    const Bytes high(0x20000 - 0xFF80, 0x22);
    writeBytes(dir / "gap.mcs", image_files::asBytes(image_files::intelHex({{0, low}, {0xFF80, high}})));
    const Result r = run({"program", "gap.mcs", "--sfdp"}, kUnknown + ",sector=4,sfdp-sector=64");
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(has(r.out, "left 0x001000 unerased: it erases less")) << r.out;
    const Bytes after = flash();
    EXPECT_TRUE(std::all_of(after.begin() + 0xFF00, after.begin() + 0xFF80, [](std::uint8_t b) { return b == kOld; }));
    EXPECT_TRUE(std::all_of(after.begin() + kSector, after.end(), [](std::uint8_t b) { return b == kOld; }));
    EXPECT_FALSE(journalLeft());
    const Result passed = run({"program", "gap.mcs", "--sfdp"}, kUnknown);
    ASSERT_EQ(passed.status, 0) << passed.out;
    Bytes expected(k16MiB, kOld);
    std::copy(low.begin(), low.end(), expected.begin());
    std::copy(high.begin(), high.end(), expected.begin() + 0xFF80);
    EXPECT_EQ(flash(), expected);
}

TEST_F(CliSfdp, ADescriptionTheRunsCannotUseIsRefusedWithWhy) {
    struct Case {
        const char* name;
        std::string part;
        const char* why;
    };
    const Case cases[] = {
        {"no_sfdp", kUnknown + ",no-sfdp", "it has no SFDP (0x5A reads no signature)"},
        {"only_256k_sectors", kUnknown + ",sector=256",
         "it describes no 64 KiB erase (it describes 4 KiB (0x20), 256 KiB (0xd8)), and this tool erases 64 KiB sectors"},
        {"density_not_the_ids", "id:c84017",
         "its SFDP does not pass the checks: the density is 16 MiB, the ID's capacity code 0x17 says 8 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run({"program", "image.bin", "--sfdp"}, c.part);
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_TRUE(has(r.out, std::string("its own description cannot be used: ") + c.why)) << r.out;
        EXPECT_TRUE(has(r.err, "its SFDP cannot be used")) << r.err;
        EXPECT_EQ(flash(), Bytes(k16MiB, kOld));
        EXPECT_TRUE(has(run({"info", "--sfdp"}, c.part).out, std::string("--sfdp cannot take it: ") + c.why));
    }
}

TEST_F(CliSfdp, ADescribedPartWithABlockProtectBitSetIsRefusedWithTheRegister) {
    std::ofstream(dir / "flash" / "flash0.status") << "0x08\n";  // BP1
    const Result r = run({"program", "image.bin", "--sfdp"}, kUnknown);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(has(r.out, "The flash's status register reads 0x08: a block-protect bit (0x08) is set on a part this "
                           "tool knows only by its SFDP, whose protection it never changes: nothing was erased..."))
        << r.out;
    EXPECT_TRUE(has(r.err, "the flash has a block-protect bit set, and --sfdp never changes the registers")) << r.err;
    EXPECT_EQ(flash(), Bytes(k16MiB, kOld));
}

TEST_F(CliSfdp, OptionsThatCannotGoWithSfdpAreRefused) {
    const std::pair<Strings, const char*> cases[] = {
        {{"program", "image.bin", "--sfdp", "--force-part", "N25Q128A"}, "give one"},
        {{"program", "image.bin", "--sfdp", "--quad-enable"}, "never writes the flash's registers"},
        {{"program", "image.bin", "--part-report"}, "part-report"},
        {{"protect", "--sfdp"}, "sfdp"},
        {{"info", "image.bin", "--sfdp"}, "are for a module's flash"},
        {{"info", "image.bin", "--part-report"}, "are for a module's flash"},
    };
    for (const auto& [arguments, why] : cases) {
        const Result r = run(arguments, kUnknown);
        EXPECT_EQ(r.status, 2) << arguments[0] << r.err;
        EXPECT_TRUE(has(r.err, why)) << r.err;
    }
    EXPECT_EQ(flash(), Bytes(k16MiB, kOld));
}

}  // namespace
