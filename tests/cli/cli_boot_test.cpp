// What the module's FPGA makes of what vornaflash writes: the checks made before
// anything is erased, the line that ends a run, the quad enable command, and the
// emulated FPGA's own verdict (flash0.boot) once the control line lets it go.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/run_vornaflash.h"
#include "tests/engine/image_files.h"
#include "tests/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
using image_files::configurationStream;
using image_files::Design;

constexpr std::size_t kFlashSize = 16 * 1024 * 1024;
constexpr std::uint32_t kUpdate = 0x800000;
constexpr std::uint8_t kOld = 0x5A;

Design x4() {
    Design design;
    design.width = 4;
    return design;
}

Design golden() { return image_files::goldenJumpingTo(kUpdate); }

class CliBoot : public InWorkFolder<> {
protected:
    void SetUp() override {
        InWorkFolder::SetUp();
        oldFlash = Bytes(kFlashSize, kOld);
        writeBytes(dir / "flash" / "flash0.bin", oldFlash);
    }
    Result run(const Strings& arguments, const std::string& part = "N25Q128A") {
        return runVornaflash(dir, arguments, {"VORNA_SIM_FLASH_PART=" + part});
    }
    Bytes flash() const { return readBytes(dir / "flash" / "flash0.bin"); }
    std::string boot() const { return text(dir / "flash" / "flash0.boot"); }
    void setStatus(const std::string& registers) { std::ofstream(dir / "flash" / "flash0.status") << registers << "\n"; }

    Bytes oldFlash;
};

// The flash with `design`'s bitstream at kUpdate and, elsewhere, the old content.
Bytes withUpdate(const Bytes& old, const Design& design) {
    Bytes flash = old;
    const Bytes update = configurationStream(design);
    std::copy(update.begin(), update.end(), flash.begin() + kUpdate);
    return flash;
}

Bytes withX4Update(const Bytes& old) { return withUpdate(old, x4()); }

// `base` with each design's bitstream at its address.
Bytes placed(Bytes base, const std::vector<std::pair<std::uint32_t, Design>>& streams) {
    for (const auto& [address, design] : streams) {
        const Bytes stream = configurationStream(design);
        std::copy(stream.begin(), stream.end(), base.begin() + address);
    }
    return base;
}

TEST_F(CliBoot, WhatTheFpgaWouldNotBootFromIsRefusedBeforeAnythingIsErased) {
    Design artix;
    artix.idcode = 0x03631093;
    Design wide = x4();
    wide.addresses32 = true;
    Design loop = golden();
    loop.jumpTo = 0;
    Design noRead;
    noRead.bspi = 0x0FF;  // read command 0xff on one line
    Design goldenX4 = golden();
    goldenX4.width = 4;
    Design x4ThenX1 = x4();
    x4ThenX1.bspiAgain = 0x00B;  // the x4 read must answer before the x1 one is reached
    Design reserved;
    reserved.bspi = 0x30B;
    const Design high = image_files::goldenJumpingTo(0x1000000);
    const std::optional<Design> none;
    Design big;
    big.frameWords = 40000;  // 160 KB: into the third sector
    Design compressed = big;
    compressed.frameWords = 60000;  // 240 KB: into the fourth sector, in three writes
    compressed.dataWrites = 3;
    struct Case {
        const char* name;
        Design design;
        Strings options;
        const char* part;
        const char* status;  // flash0.status, kept as it is; empty: as the part leaves the factory
        std::optional<Design> updateInFlash;  // a bitstream at kUpdate
        const char* refusal;
        std::vector<std::pair<std::uint32_t, Design>> alsoInFlash = {};
    };
    const Case cases[] = {
        {"another device", artix, {}, "N25Q128A", "", none, "is for IDCODE 0x03631093, not a Kintex-7"},
        {"x4 without quad enable", x4(), {}, "W25Q128JV", "0x00 0x00", none,
         "the W25Q128JV's quad enable bit is clear"},
        {"x4, then x1, without quad enable", x4ThenX1, {}, "W25Q128JV", "0x00 0x00", none,
         "is read in x4 (0x6b), but the W25Q128JV's quad enable bit is clear"},
        {"an x4 jump target without quad enable", golden(), {}, "W25Q128JV", "0x00 0x00", x4(),
         "The bitstream at 0x800000 is read in x4 (0x6b), but the W25Q128JV's quad enable bit is clear"},
        {"--quad-enable on a locked status register", x4(), {"--quad-enable"}, "W25Q128JV", "0x80 0x00", none,
         "the status register is locked (SRWD is set), so the bit cannot be set"},
        {"--quad-enable, then another refusal", goldenX4, {"--quad-enable"}, "W25Q128JV", "0x00 0x00", none,
         "where neither the image nor the flash holds a bitstream"},
        {"a read no flash answers", noRead, {}, "N25Q128A", "", none, "read with command 0xff on 1 data lines"},
        {"BSPI's reserved width", reserved, {}, "N25Q128A", "", none, "sets BSPI's reserved bus width"},
        {"32-bit reads on a part without them", wide, {}, "N25Q128A", "", none, "read with 32-bit addresses (0x6c)"},
        {"24-bit reads past 16 MiB", Design(), {"--offset", "16M"}, "MT25QL256", "", none, "reaches past 16 MiB"},
        {"a jump to nothing", golden(), {}, "N25Q128A", "", none, "jumps to 0x800000, where neither the image nor"},
        {"a jump to itself", loop, {}, "N25Q128A", "", none, "jumps to 0x000000, whose bitstream jumps again"},
        {"a jump past 16 MiB", high, {}, "MT25QL256", "", none, "jumps to 0x1000000, past 16 MiB"},
        {"a jump to another device's bitstream", golden(), {}, "N25Q128A", "", artix,
         "whose bitstream is for the IDCODE 0x03631093: the module's FPGA is one of the two"},
        {"an old bitstream at 0 whose data the image overwrites", Design(), {"--offset", "128K"}, "N25Q128A", "", none,
         "The flash holds a bitstream at 0x000000 whose data runs to 0x027", {{0, big}}},
        {"the same, its data in three stretches", Design(), {"--offset", "192K"}, "N25Q128A", "", none,
         "The flash holds a bitstream at 0x000000 whose data runs to 0x03a", {{0, compressed}}},
        {"an old bitstream the FPGA meets first, below the image", Design(), {"--offset", "128K"}, "N25Q128A", "", none,
         "The flash holds a bitstream at 0x010000 whose data runs to 0x037", {{0x10000, big}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / "design.bin", configurationStream(c.design));
        Bytes before = c.updateInFlash ? withUpdate(oldFlash, *c.updateInFlash) : oldFlash;
        before = placed(before, c.alsoInFlash);
        writeBytes(dir / "flash" / "flash0.bin", before);
        if (*c.status) setStatus(c.status);
        for (const bool fast : {false, true}) {
            Strings arguments = {"program", "design.bin"};
            arguments.insert(arguments.end(), c.options.begin(), c.options.end());
            if (fast) arguments.push_back("--fast");
            const Result r = run(arguments, c.part);
            EXPECT_EQ(r.status, 3) << r.out << r.err;
            EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
            EXPECT_NE(r.err.find("the FPGA would not configure from the flash this run would leave"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("Erasing"), std::string::npos);
        }
        const Bytes now = flash();  // a 32 MiB part's file is padded to its size, erased
        EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin())) << "the flash is untouched";
        if (*c.status) {
            EXPECT_EQ(text(dir / "flash" / "flash0.status"), std::string(c.status) + "\n") << "no register written";
        }
        std::filesystem::remove(dir / "flash" / "flash0.status");
    }
}

// The ways on that the refusals name, each leaving a flash the FPGA's verdict matches.
TEST_F(CliBoot, TheWaysOnProgramWhatTheLineAfterTheRunSays) {
    Design artix;
    artix.idcode = 0x03631093;
    const Bytes updateOnly = withX4Update(Bytes(kFlashSize, 0xFF));
    Design header = golden();
    header.endsAtJump = true;  // an XAPP1247-style golden header, nothing after its jump
    Design startOnly;
    startOnly.endsAtStart = true;
    Design wideX4 = x4();
    wideX4.addresses32 = true;
    Design k70;
    k70.idcode = 0x03647093;
    Design noRead;
    noRead.bspi = 0x0FF;  // read command 0xff on one line: no flash answers it
    Design cut;
    cut.cut = true;
    Design bigCut = cut;
    bigCut.frameWords = 40000;  // cut after its data, past the first 4 KiB the run reads
    Bytes strayBefore(16, 0x00);  // a sync word no design flow writes, in front of the stream
    for (const std::uint8_t b : {0xAA, 0x99, 0x55, 0x66}) strayBefore.push_back(b);
    struct Case {
        const char* name;
        Design design;
        Strings options;
        const char* part;
        const char* status;
        Bytes flashBefore;
        const char* line;
        const char* verdict;  // in flash0.boot
        Bytes before = {};    // raw bytes in front of the stream
        std::size_t padTo = 0;  // the file's length, 0xFF after the stream
    };
    const Case cases[] = {
        {"another device, forced", artix, {"--force"}, "N25Q128A", "", {},
         "The FPGA will not configure from the bitstream at 0x000000: it is for IDCODE 0x03631093, not a Kintex-7...",
         "\"done\":false,\"from\":0,\"idcode\":\"0x03631093\""},
        {"x4 with --quad-enable", x4(), {"--quad-enable"}, "W25Q128JV", "0x00 0x00", {},
         "The FPGA will configure XC7K325T in x4 from 0x000000",
         "{\"done\":true,\"from\":0,\"idcode\":\"0x03651093\",\"width\":4,\"fallback\":false,\"reason\":\"\"}"},
        {"a jump to an update in the flash", golden(), {}, "N25Q128A", "", updateOnly,
         "The FPGA will configure XC7K325T in x4 from 0x800000 (the bitstream at 0x000000 jumps there), a bitstream "
         "this run did not write",
         "{\"done\":true,\"from\":8388608,\"idcode\":\"0x03651093\",\"width\":4,\"fallback\":false,\"reason\":\"\"}"},
        {"a golden header alone", header, {}, "N25Q128A", "", updateOnly,
         "The FPGA will configure XC7K325T in x4 from 0x800000 (the bitstream at 0x000000 jumps there), a bitstream "
         "this run did not write",
         "{\"done\":true,\"from\":8388608,"},
        {"an update behind erased flash", Design(), {"--offset", "8M"}, "N25Q128A", "", Bytes(kFlashSize, 0xFF),
         "The flash holds no bitstream at 0x000000: the FPGA reads on from there and configures the first one it meets "
         "(this run's at 0x800000, unless another lies before it)...",
         "{\"done\":true,\"from\":0,\"idcode\":\"0x03651093\",\"width\":1,"},
        {"START, then nothing", startOnly, {}, "N25Q128A", "", {}, "The FPGA will configure XC7K325T in x1 from 0x000000",
         "{\"done\":true,\"from\":0,"},
        {"a stray sync word first", Design(), {}, "N25Q128A", "", {},
         "The FPGA will not configure from the bitstream at 0x000000: the FPGA cannot follow the word 0xffffffff at offset 0x000014...",
         "\"reason\":\"hung: a packet the FPGA cannot follow (0xffffffff)", strayBefore},
        {"a golden image in the flash, an update elsewhere", Design(), {"--offset", "4M"}, "N25Q128A", "",
         placed(oldFlash, {{0, golden()}, {kUpdate, x4()}}),
         "The FPGA will configure XC7K325T in x4 from 0x800000 (the bitstream at 0x000000 jumps there), a bitstream "
         "this run did not write",
         "{\"done\":true,\"from\":8388608,"},
        {"fallback from an update for another Kintex-7", k70, {"--offset", "8M", "--force"}, "N25Q128A", "",
         placed(oldFlash, {{0, golden()}}),
         "The FPGA will configure XC7K325T in x1 from 0x000000 by fallback (where it jumps, 0x800000, is for the "
         "XC7K70T), a bitstream this run did not write",
         "\"width\":1,\"fallback\":true,\"reason\":\"\"}"},
        {"fallback from a jump to nothing", Design(), {"--offset", "4M"}, "N25Q128A", "", placed(oldFlash, {{0, golden()}}),
         "The FPGA will configure XC7K325T in x1 from 0x000000 by fallback (where it jumps, 0x800000, holds no "
         "bitstream), a bitstream this run did not write",
         "\"width\":1,\"fallback\":true,\"reason\":\"\"}"},
        {"a broken bitstream at 0 in the flash", Design(), {"--offset", "8M"}, "N25Q128A", "",
         placed(oldFlash, {{0, noRead}}),
         "The FPGA will not configure from the bitstream at 0x000000: the N25Q128A does not answer its read (0xff)...",
         "\"done\":false,"},
        {"this run's bitstream cut short, nothing at 0", cut, {"--offset", "8M"}, "N25Q128A", "", Bytes(kFlashSize, 0xFF),
         "The flash holds no bitstream at 0x000000, and the FPGA would not configure from this run's at 0x800000 "
         "either: it ends without a START command...",
         "\"reason\":\"hung: "},
        {"an old update the bytes kept after the image lead to", Design(), {"--offset", "0x7F0000"}, "N25Q128A", "",
         placed(oldFlash, {{0, golden()}, {kUpdate, x4()}}),
         "The FPGA will configure XC7K325T in x4 from 0x800000 (the bitstream at 0x000000 jumps there), a bitstream "
         "this run did not write",
         "{\"done\":true,\"from\":8388608,", {}, 0x10020},
        {"a bitstream at 0 in the flash, cut after its data", Design(), {"--offset", "8M"}, "N25Q128A", "",
         placed(oldFlash, {{0, bigCut}}),
         "The FPGA will not configure from the bitstream at 0x000000: the FPGA cannot follow the word 0x5a5a5a5a at "
         "offset 0x0271ac...",
         "\"reason\":\"hung: a packet the FPGA cannot follow (0x5a5a5a5a) at 0x0271ac"},
        {"32-bit x4 above 16 MiB, nothing below", wideX4, {"--offset", "16M"}, "MT25QL256", "",
         Bytes(2 * kFlashSize, 0xFF),
         "The flash holds no bitstream at 0x000000, and the FPGA's reads from there take three address bytes, which "
         "reach only the lowest 16 MiB: it never meets this run's bitstream at 0x1000000...",
         "\"reason\":\"no sync word in the flash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir / "flash" / "flash0.bin", c.flashBefore.empty() ? oldFlash : c.flashBefore);
        if (*c.status) setStatus(c.status);
        Bytes file = c.before;
        const Bytes stream = configurationStream(c.design);
        file.insert(file.end(), stream.begin(), stream.end());
        file.resize(std::max(file.size(), c.padTo), 0xFF);
        writeBytes(dir / "design.bin", file);
        Strings arguments = {"program", "design.bin"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Result r = run(arguments, c.part);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string(c.line) + "\nProgramming completed..."), std::string::npos) << r.out;
        EXPECT_NE(boot().find(c.verdict), std::string::npos) << boot();
        std::filesystem::remove(dir / "flash" / "flash0.status");
    }
}

// Vivado-style files through the whole run: an x4 .bit (24- and 32-bit), and an .mcs
// holding a golden image that jumps to an x4 update; the FPGA configures what the last
// line names.
TEST_F(CliBoot, AVivadoStyleBitAndMultibootMcsProgramAndBoot) {
    writeBytes(dir / "design.bit", image_files::bitstream(configurationStream(x4())));
    writeBytes(dir / "multiboot.mcs", image_files::asBytes(image_files::intelHex(
                                          {{0, configurationStream(golden())}, {kUpdate, configurationStream(x4())}})));
    Design wide = x4();
    wide.addresses32 = true;  // 72 dummy words before the sync word
    writeBytes(dir / "wide.bit", image_files::bitstream(configurationStream(wide)));
    struct Case {
        Strings arguments;
        const char* line;
        std::uint32_t from;
        const char* part = "N25Q128A";
    };
    const Case cases[] = {
        {{"program", "design.bit"}, "The FPGA will configure XC7K325T 'top' in x4 from 0x000000", 0},
        {{"program", "multiboot.mcs", "--fast"},
         "The FPGA will configure XC7K325T in x4 from 0x800000 (the bitstream at 0x000000 jumps there)", kUpdate},
        {{"program", "wide.bit"}, "The FPGA will configure XC7K325T 'top' in x4 from 0x000000", 0, "MT25QL256"},
        {{"program", "wide.bit"}, "The FPGA will configure XC7K325T 'top' in x4 from 0x000000", 0, "W25Q256JV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        const Result r = run(c.arguments, c.part);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string(c.line) + "\nProgramming completed..."), std::string::npos) << r.out;
        EXPECT_EQ(boot(), "{\"done\":true,\"from\":" + std::to_string(c.from) +
                              ",\"idcode\":\"0x03651093\",\"width\":4,\"fallback\":false,\"reason\":\"\"}\n");
    }
}

// Where an .mcs file places nothing the flash keeps what it holds: a jump there finds
// what the flash holds. In the sectors the file erases those bytes are kept: an old
// header among them whose data the file writes over would lead the FPGA into the new
// data, so the run refuses; one whose bitstream lies whole in them, or runs on only
// through sectors the file leaves alone, is no harm (a jump finds it, and the line
// says so).
TEST_F(CliBoot, KeptBytesNeverBringBackAnOldHeader) {
    Design small;
    small.frameWords = 16;
    Design big;
    big.frameWords = 40000;  // from 0x2000 into the third sector
    Design jumpToOld = image_files::goldenJumpingTo(0x400000);
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, Design>> inFlash;
        std::vector<std::pair<std::uint32_t, Design>> file;
        int exit;
        const char* said;
        std::uint32_t bootsFrom = kUpdate;
    };
    const Case cases[] = {
        {"a jump between the file's pieces, to a bitstream the flash holds", {{0x400000, x4()}},
         {{0, jumpToOld}, {kUpdate, Design()}}, 0,
         "The FPGA will configure XC7K325T in x4 from 0x400000 (the bitstream at 0x000000 jumps there), a bitstream "
         "this run did not write",
         0x400000},
        {"an old header whose data the file writes over", {{0x2000, big}},
         {{0, golden()}, {0x10000, x4()}, {kUpdate, x4()}}, 3,
         "The bytes this run keeps at 0x0010c0-0x00ffff (the file does not place them) hold a sync word at 0x002030"},
        {"an old bitstream whole in the kept bytes, where the jump leads", {{kUpdate, small}},
         {{0, golden()}, {kUpdate + 0x1000, x4()}}, 0,
         "The FPGA will configure XC7K325T in x1 from 0x800000 (the bitstream at 0x000000 jumps there), a bitstream "
         "this run did not write"},
        {"an old bitstream running on through sectors the file leaves alone", {{0x2000, big}},
         {{0, golden()}, {kUpdate, x4()}}, 0,
         "The FPGA will configure XC7K325T in x4 from 0x800000 (the bitstream at 0x000000 jumps there)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes before = placed(oldFlash, c.inFlash);
        std::vector<std::pair<std::uint32_t, Bytes>> pieces;
        for (const auto& [address, design] : c.file) pieces.emplace_back(address, configurationStream(design));
        writeBytes(dir / "multiboot.mcs", image_files::asBytes(image_files::intelHex(pieces)));
        for (const bool fast : {false, true}) {
            writeBytes(dir / "flash" / "flash0.bin", before);
            Strings arguments = {"program", "multiboot.mcs"};
            if (fast) arguments.push_back("--fast");
            const Result r = run(arguments);
            EXPECT_EQ(r.status, c.exit) << r.out << r.err;
            EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
            if (c.exit != 0) {
                EXPECT_EQ(flash(), before) << "the flash is untouched";
            } else {
                EXPECT_NE(boot().find("{\"done\":true,\"from\":" + std::to_string(c.bootsFrom) + ","),
                          std::string::npos)
                    << boot();
            }
        }
    }
    // --quad-enable writes only once nothing refuses the run: the x4 update needs it,
    // and the kept bytes refuse.
    writeBytes(dir / "multiboot.mcs",
               image_files::asBytes(image_files::intelHex({{0, configurationStream(golden())},
                                                           {0x10000, configurationStream(x4())},
                                                           {kUpdate, configurationStream(x4())}})));
    writeBytes(dir / "flash" / "flash0.bin", placed(oldFlash, {{0x2000, big}}));
    setStatus("0x00 0x00");
    const Result r = run({"program", "multiboot.mcs", "--quad-enable"}, "W25Q128JV");
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(text(dir / "flash" / "flash0.status"), "0x00 0x00\n") << "no register written";
}

// quad-enable sets or clears the bit where each maker keeps it, every other bit kept.
TEST_F(CliBoot, QuadEnableKeepsEveryOtherBit) {
    struct Case {
        const char* part;
        const char* before;
        const char* onOff;
        int exit;
        const char* after;
        const char* said;
    };
    const Case cases[] = {
        {"W25Q128JV", "0x1c 0x40", "on", 0, "0x1c 0x42", "Quad enable is set"},
        {"W25Q128JV", "0x00 0x02", "off", 0, "0x00 0x00", "Quad enable is clear"},
        {"MX25L12835F", "0x3c 0x00", "on", 0, "0x7c 0x00", "Quad enable is set"},
        {"S25FL128S", "0x1c 0x00", "on", 0, "0x1c 0x02", "Quad enable is set"},
        {"N25Q128A", "0x1c", "on", 0, "0x1c", "has no quad enable bit: its x4 read always answers"},
        {"W25Q128JV", "0x80 0x00", "on", 3, "0x80 0x00", "the status register is locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + c.before + " " + c.onOff);
        setStatus(c.before);
        const Result r = run({"quad-enable", c.onOff}, c.part);
        EXPECT_EQ(r.status, c.exit) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
        EXPECT_EQ(text(dir / "flash" / "flash0.status"), std::string(c.after) + "\n");
    }
    EXPECT_EQ(run({"quad-enable", "maybe"}).status, 2);
}

}  // namespace
