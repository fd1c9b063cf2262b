// vornaflash as a new user meets it: options a command does not take, offsets,
// numbers, dumps that must not overwrite anything, protected flashes, failing
// devices, modules told apart by serial, and file names in any locale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
constexpr std::size_t kFlashSize = 16 * 1024 * 1024;
constexpr std::uint8_t kOld = 0x5A;
constexpr std::size_t kImageSize = 100000;

class CliSafety : public InWorkFolder<> {
protected:
    void SetUp() override {
        InWorkFolder::SetUp();
        // Old content everywhere, so that every byte a run should not touch shows.
        writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOld));
        image = pattern(kImageSize);
        writeBytes(dir / "design.bin", image);
        // The same design as a bitstream and as Intel HEX, one made for another family,
        // and a HEX file cut short before its end record.
        design = image_files::configurationData(image);
        writeBytes(dir / "design.bit", image_files::bitstream(design));
        image_files::Header artix;
        artix.part = "7a100tcsg324";
        writeBytes(dir / "artix.bit", image_files::bitstream(design, artix));
        const std::string hex = image_files::intelHex({{0, design}});
        writeBytes(dir / "design.mcs", image_files::asBytes(hex));
        writeBytes(dir / "cut.mcs", image_files::asBytes(hex.substr(0, hex.size() / 2)));
        writeBytes(dir / "hex.bit", image_files::asBytes(hex));
    }

    static Bytes pattern(std::size_t size) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
        return bytes;
    }
    Bytes flash(int index = 0) const { return readBytes(dir / "flash" / ("flash" + std::to_string(index) + ".bin")); }
    bool flashUntouched(int index = 0) const { return flash(index) == Bytes(kFlashSize, kOld); }

    // vornaflash with exactly these argument bytes, in the test's folder, with the
    // test's faults and devices; the environment entries come after them.
    Result run(const Strings& arguments, const Strings& environment = {}) {
        Strings settings = {"VORNA_SIM_FAULTS=" + faults, "VORNA_SIM_DEVICES=" + devices};
        settings.insert(settings.end(), environment.begin(), environment.end());
        return runVornaflash(dir, arguments, settings);
    }

    Bytes image;
    Bytes design;
    std::string faults;
    std::string devices;
};

// A command line, its exit status, the stream and words that say why, and whether
// the flash may change.
struct Case {
    const char* name;
    Strings arguments;
    int status;
    const char* stderrHas;
    const char* stdoutHas;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CliRefusal : public CliSafety, public ::testing::WithParamInterface<Case> {};

TEST_P(CliRefusal, RefusesWithoutTouchingTheFlash) {
    const Case& c = GetParam();
    const Result r = run(c.arguments);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.stdoutHas), std::string::npos) << r.out;
    EXPECT_TRUE(flashUntouched());
    EXPECT_EQ(readBytes(dir / "design.bin"), image) << "the image file is never written";
}

INSTANTIATE_TEST_SUITE_P(
    Run, CliRefusal,
    ::testing::Values(
        Case{"offset_not_on_a_sector", {"program", "design.bin", "--offset", "0x1000"}, 2, "multiple of 64 KiB", ""},
        Case{"image_past_the_largest_flash", {"program", "design.bin", "--offset", "0x1ff0000"}, 3,
             "more than the largest flash holds", ""},
        Case{"image_past_the_end_of_this_flash", {"program", "design.bin", "--offset", "0xff0000"}, 3,
             "the size check failed (the image does not fit into the module's flash)",
             "does not fit into the 16 MiB flash of this module: nothing was written..."},
        Case{"read_past_the_end_of_this_flash", {"read", "x.bin", "--length", "16", "--offset", "0xfffff8"}, 3,
             "holds 16 MiB: --offset and --length reach past it; nothing was read", ""},
        Case{"list_takes_no_fast", {"list", "--fast"}, 2, "list does not take --fast", ""},
        Case{"info_takes_no_offset", {"info", "--offset", "0"}, 2, "info does not take --offset", ""},
        Case{"read_takes_no_dump", {"read", "x.bin", "--length", "1", "--dump", "y.bin"}, 2, "does not take --dump", ""},
        Case{"dump_onto_the_image", {"program", "design.bin", "--dump", "./design.bin"}, 2, "never written over", ""},
        Case{"not_a_number", {"read", "x.bin", "--length", "12q"}, 2, "takes a number", ""},
        Case{"module_and_serial", {"info", "--module", "0", "--serial", "VK000001"}, 2, "give one", ""},
        Case{"unknown_serial", {"program", "design.bin", "--serial", "NOPE"}, 3, "no module with serial NOPE", ""},
        Case{"missing_file_says_why", {"program", "missing.bin"}, 3, "No such file or directory", ""},
        Case{"output_that_cannot_be_created", {"read", "no/such/dir/out.bin", "--length", "16"}, 3,
             "cannot write no/such/dir/out.bin: No such file or directory", ""},
        Case{"bad_option_to_stderr", {"--bogus"}, 2, "--help", ""},
        Case{"bitstream_for_another_family", {"program", "artix.bit"}, 3, "not a Kintex-7; nothing was programmed",
             "Warning: the bitstream is for part \"7a100tcsg324\""},
        Case{"damaged_hex_file", {"program", "cut.mcs"}, 3, "cut.mcs was refused",
             "The file is not a usable Intel HEX image, line "},
        Case{"hex_places_its_data_itself", {"program", "design.mcs", "--offset", "1M"}, 2, "--offset is for", ""},
        Case{"hex_takes_no_offset_even_zero", {"verify", "design.mcs", "--offset", "0"}, 2, "--offset is for", ""},
        Case{"offset_at_the_end_of_the_largest_flash", {"program", "design.bin", "--offset", "32M"}, 2, "leave room", ""},
        Case{"empty_serial", {"program", "design.bin", "--serial", ""}, 2, "--serial takes", ""},
        Case{"empty_module", {"program", "design.bin", "--module", ""}, 2, "--module takes", ""},
        Case{"empty_number", {"read", "x.bin", "--length", ""}, 2, "takes a number", ""},
        Case{"dump_into_a_missing_folder", {"program", "design.bin", "--dump", "no/such/dir/d.bin"}, 3,
             "cannot write --dump no/such/dir/d.bin: No such file or directory; nothing was touched", ""},
        Case{"dump_onto_a_folder", {"verify", "design.bin", "--dump", "."}, 3, "it is a folder", ""},
        Case{"image_that_is_a_folder", {"program", "."}, 3, "is not a regular file", ""},
        Case{"image_that_is_a_device", {"info", "/dev/zero"}, 3, "is not a regular file", ""},
        Case{"info_of_an_image_uses_no_module", {"info", "design.bit", "--module", "0"}, 2, "do not apply", ""},
        Case{"force_is_for_program", {"verify", "artix.bit", "--force"}, 2, "verify does not take --force", ""},
        Case{"unknown_format", {"program", "design.bin", "--format", "elf"}, 2, "--format takes raw, bit or mcs", ""},
        Case{"format_without_an_image", {"info", "--format", "bit"}, 2, "--format is for an IMAGE", ""},
        Case{"hex_named_bit", {"program", "hex.bit"}, 3, "hex.bit was refused",
             "The file is not a usable Xilinx bitstream image, it holds Intel HEX: no image is loaded..."},
        Case{"raw_chosen_as_hex", {"program", "design.bin", "--format", "mcs"}, 3, "design.bin was refused",
             "The file is not a usable Intel HEX image"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(CliSafety, BitstreamAndHexFilesAreDescribedAndProgrammed) {
    devices = "Other device";  // info IMAGE needs no module
    const struct {
        const char* file;
        const char* description;
    } infos[] = {
        {"design.bit", "Xilinx bitstream, design top;UserID=0XFFFFFFFF;Version=2022.2, part 7k325tffg900, "
                       "2026/12/01 10:31:07, 100,288 bytes\nBitstream: XC7K325T, x1 (0x0b), 100,224 bytes\n"
                       "flash: 0x000000-0x0187bf, 2 sectors of 64 KiB erased\n"
                       "the 30784 bytes after the image in its last sector are kept: read before the erase, written back\n"},
        {"design.mcs", "Intel HEX, 100,288 bytes at 0x000000\nBitstream: XC7K325T, x1 (0x0b), 100,224 bytes\n"
                       "flash: 0x000000-0x0187bf, 2 sectors of 64 KiB erased\n"
                       "the 30784 bytes after the image in its last sector are kept: read before the erase, written back\n"},
        {"design.bin", "raw binary, 100000 bytes\nflash: 0x000000-0x01869f, 2 sectors of 64 KiB erased\n"
                       "the 31072 bytes after the image in its last sector are kept: read before the erase, written back\n"},
    };
    for (const auto& info : infos) {
        const Result r = run({"info", info.file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, info.description);
    }
    devices.clear();
    for (const Strings& arguments : {Strings{"program", "design.mcs", "--fast"}, Strings{"verify", "design.bit"},
                                     Strings{"program", "artix.bit", "--force"}}) {
        SCOPED_TRACE(arguments[1]);
        const Result r = run(arguments);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const Bytes now = flash();
        EXPECT_TRUE(std::equal(design.begin(), design.end(), now.begin()));
    }
}

TEST_F(CliSafety, ProgramAndVerifyAtAnOffsetLeaveTheRestAlone) {
    for (const char* mode : {"plain", "fast"}) {
        SCOPED_TRACE(mode);
        Strings arguments = {"program", "design.bin", "--offset", "1M"};
        if (std::string(mode) == "fast") arguments.push_back("--fast");
        const Result r = run(arguments);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const Bytes content = flash();
        constexpr std::size_t kOffset = 0x100000;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), content.begin() + kOffset));
        // Everything outside the image is as it was, in its last sector too.
        const auto old = [&](std::size_t from, std::size_t to) {
            return std::all_of(content.begin() + from, content.begin() + to, [](std::uint8_t b) { return b == kOld; });
        };
        EXPECT_TRUE(old(0, kOffset));
        EXPECT_TRUE(old(kOffset + kImageSize, kFlashSize));
        EXPECT_EQ(run({"verify", "design.bin", "--offset", "0x100000"}).status, 0);
        EXPECT_EQ(run({"verify", "design.bin"}).status, 1) << "at 0 the flash holds other data";
        writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOld));
    }
}

TEST_F(CliSafety, NumbersAreDecimalOrHexWithSuffixes) {
    ASSERT_EQ(run({"program", "design.bin"}).status, 0);
    const auto readRange = [&](const std::string& offset, const std::string& length) {
        EXPECT_EQ(run({"read", "part.bin", "--offset", offset, "--length", length}).status, 0);
        return readBytes(dir / "part.bin");
    };
    EXPECT_EQ(readRange("0100", "09"), Bytes(image.begin() + 100, image.begin() + 109)) << "leading zeros are decimal";
    EXPECT_EQ(readRange("0x40", "0x10"), Bytes(image.begin() + 0x40, image.begin() + 0x50));
    EXPECT_EQ(readRange("1K", "1k").size(), 1024u);
    EXPECT_EQ(readRange("0", "1M").size(), 1u << 20);
}

TEST_F(CliSafety, TheReadBackDumpIsOptInAndNeverOverwritesTheImage) {
    faults = "flash:flip@10";
    Result r = run({"verify", "design.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Verify failed..."), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "Out.bin")) << "no dump unless asked for";

    // The user's image is called Out.bin: nothing writes over it.
    writeBytes(dir / "Out.bin", image);
    r = run({"program", "Out.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readBytes(dir / "Out.bin"), image);

    r = run({"program", "design.bin", "--dump", "readback.bin"});
    EXPECT_EQ(r.status, 1);
    Bytes expected = image;
    expected[10] ^= 1;
    EXPECT_EQ(readBytes(dir / "readback.bin"), expected);
    EXPECT_EQ(readBytes(dir / "design.bin"), image);

    faults = "";
    r = run({"verify", "design.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Verify completed..."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Programming completed"), std::string::npos) << r.out;
}

TEST_F(CliSafety, AFailingDeviceStopsTheRunAtTheFirstFailedStep) {
    faults = "FT_OpenEx#1=4";
    Result r = run({"program", "design.bin"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "Unable to open the module at position 0...\n") << "one line, not a cascade";
    EXPECT_NE(r.err.find("the open failed (FT_IO_ERROR)"), std::string::npos) << r.err;

    faults = "flash:stuck";
    r = run({"program", "design.bin"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("the erase failed (the flash stayed busy)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; the flash at 0x000000-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("may hold part of the image and partly erased data, the rest of it is as it was: run the "
                         "command again"),
              std::string::npos)
        << "the last line says what the flash holds: " << r.err;
    EXPECT_EQ(r.out.find("Programming flash..."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Verifying"), std::string::npos) << r.out;
}

TEST_F(CliSafety, ProtectRefuseUnprotectProgramProtect) {
    ASSERT_EQ(run({"protect"}).status, 0);
    EXPECT_NE(run({"info"}).out.find("protected: 256 of 256 sectors"), std::string::npos);
    Result r = run({"program", "design.bin"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("'vornaflash unprotect' lifts the protection"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Erasing"), std::string::npos) << "refused before erasing";
    EXPECT_TRUE(flashUntouched());
    r = run({"program", "design.bin", "--fast"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(flashUntouched());

    ASSERT_EQ(run({"unprotect"}).status, 0);
    EXPECT_NE(run({"info"}).out.find("protected: nothing"), std::string::npos);
    EXPECT_EQ(run({"program", "design.bin"}).status, 0);
    ASSERT_EQ(run({"protect"}).status, 0);
    EXPECT_NE(run({"info"}).out.find("protected: 256 of 256 sectors"), std::string::npos);
    EXPECT_EQ(run({"verify", "design.bin"}).status, 0) << "verifying needs no writing";
}

// Protect and unprotect change the protection bits only, on every part of the table:
// the quad enable bit (Winbond's status register 2, Macronix's status bit 6,
// Infineon's configuration register, which a one-byte write would clear) stays set.
TEST_F(CliSafety, ProtectingKeepsQuadEnableOnEveryPart) {
    struct Case {
        const char* part;
        const char* before;     // flash0.status: the status, then the second register
        const char* protected_;
    };
    const Case cases[] = {
        {"N25Q128A", "0x00\n", "0x5c\n"},
        {"MT25QL128", "0x00\n", "0x5c\n"},
        {"MT25QL256", "0x00\n", "0x5c\n"},
        {"W25Q128JV", "0x00 0x02\n", "0x1c 0x02\n"},
        {"W25Q128JV-M", "0x00 0x02\n", "0x1c 0x02\n"},
        {"MX25L12835F", "0x40 0x00\n", "0x7c 0x00\n"},
        {"S25FL128S", "0x00 0x02\n", "0x1c 0x02\n"},
        {"W25Q256JV", "0x00 0x02\n", "0x3c 0x02\n"},
        {"S25FL128S-256K", "0x00 0x02\n", "0x1c 0x02\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        std::ofstream(dir / "flash" / "flash0.status") << c.before;
        const std::string part = std::string("VORNA_SIM_FLASH_PART=") + c.part;
        Result r = run({"protect"}, {part});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(text(dir / "flash" / "flash0.status"), c.protected_);
        r = run({"unprotect"}, {part});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(text(dir / "flash" / "flash0.status"), c.before);
    }
}

// Winbond's CMP turns the range its BP bits give around: protect and unprotect clear
// it with the BP bits, in one two-byte write, so neither leaves the opposite of what it
// says; QE stays set.
TEST_F(CliSafety, AComplementBitIsClearedWithTheProtectionBits) {
    struct Case {
        const char* before;  // "0x1c 0x42": BP2-BP0 and CMP, nothing protected
        const char* command;
        const char* after;
        const char* info;
    };
    const Case cases[] = {
        {"0x1c 0x42\n", "unprotect", "0x00 0x02\n", "protected: nothing"},
        {"0x00 0x42\n", "unprotect", "0x00 0x02\n", "protected: nothing"},
        {"0x1c 0x42\n", "protect", "0x1c 0x02\n", "protected: 256 of 256 sectors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + c.before);
        std::ofstream(dir / "flash" / "flash0.status") << c.before;
        const Result r = run({c.command}, {"VORNA_SIM_FLASH_PART=W25Q128JV"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(text(dir / "flash" / "flash0.status"), c.after);
        EXPECT_NE(run({"info"}, {"VORNA_SIM_FLASH_PART=W25Q128JV"}).out.find(c.info), std::string::npos);
    }
}

TEST_F(CliSafety, AStatusRegisterThatCannotBeReadIsNeverTakenForNoProtection) {
    // The top 8 sectors protected (BP2), a 1 MiB image at 0xF00000 reaching into them,
    // and the first status read failing.
    std::ofstream(dir / "flash" / "flash0.status") << "0x10\n";
    writeBytes(dir / "big.bin", pattern(1 << 20));
    for (const bool fast : {false, true}) {
        Strings arguments = {"program", "big.bin", "--offset", "0xF00000"};
        if (fast) arguments.push_back("--fast");
        faults = "FT_Read#1=4";
        const Result r = run(arguments);
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_NE(r.out.find("its write protection is unknown: nothing was erased"), std::string::npos) << r.out;
        EXPECT_TRUE(flashUntouched()) << (fast ? "fast" : "plain");
    }
    const Result info = run({"info"});
    EXPECT_EQ(info.status, 3) << info.out;
    EXPECT_EQ(info.out.find("protected: nothing"), std::string::npos) << "a failed read is no answer";
    EXPECT_NE(info.err.find("the flash could not be read"), std::string::npos) << info.err;
}

TEST_F(CliSafety, UnprotectLeavesALockedStatusRegisterAlone) {
    std::ofstream(dir / "flash" / "flash0.status") << "0xdc\n";  // SRWD and BP3-BP0
    const Result r = run({"unprotect"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("the status register is locked"), std::string::npos) << r.err;
    EXPECT_EQ(text(dir / "flash" / "flash0.status"), "0xdc\n");
    EXPECT_NE(run({"info"}).out.find("protected: 256 of 256 sectors"), std::string::npos);
}

TEST_F(CliSafety, ModulesWithEqualDescriptionsAreChosenBySerial) {
    devices = "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B;"
              "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B";
    writeBytes(dir / "flash" / "flash2.bin", Bytes(kFlashSize, kOld));
    const Result listed = run({"list"});
    EXPECT_NE(listed.out.find("       0           0  VK000001A         Vorna Kintex 7 FPGA Module\n"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("       1           2  VK000002A         Vorna Kintex 7 FPGA Module\n"),
              std::string::npos)
        << listed.out;
    ASSERT_EQ(run({"program", "design.bin", "--serial", "VK000002"}).status, 0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash(2).begin()));
    EXPECT_TRUE(flashUntouched(0));
    EXPECT_EQ(run({"verify", "design.bin", "--serial", "VK000002A"}).status, 0);
}

TEST_F(CliSafety, FileNamesAreBytesWhateverTheLocale) {
    const std::string latin1 = "d\xe9sign.bin";        // not UTF-8
    const std::string utf8 = "d\xc3\xa9sign-u.bin";    // UTF-8
    for (const std::string& name : {latin1, utf8}) {
        SCOPED_TRACE(name);
        writeBytes(dir / name, image);
        const Result r = run({"program", name}, {"LC_ALL=C"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string out = "r\xe9" + name;
        EXPECT_EQ(run({"read", out, "--length", "100"}, {"LC_ALL=C"}).status, 0);
        EXPECT_EQ(readBytes(dir / out), Bytes(image.begin(), image.begin() + 100)) << "created under its own bytes";
    }
}

TEST_F(CliSafety, AnImageOverTheBufferIsReportedWithItsRealSize) {
    std::filesystem::resize_file(dir / "design.bin", 200000000);
    const Result r = run({"program", "design.bin"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("200000000 bytes"), std::string::npos) << r.err;
    EXPECT_TRUE(flashUntouched());
}

// FTDI's library where the system has one; else ours, found beside the program and
// never in the current folder; or the one named.
TEST_F(CliSafety, ChoosesItsD2xxLibrary) {
    const std::string emulator = std::string(VORNA_SIM_LIBRARY_DIR) + "/libftd2xx.so";
    std::filesystem::copy_file(emulator, dir / "libftd2xx.so");  // a trap in the current folder
    Result r = run({"--version"}, {"LD_LIBRARY_PATH="});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("D2XX library: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/d2xx_ftdi/libftd2xx.so"), std::string::npos) << "ours, beside the program: " << r.out;

    r = run({"list", "--d2xx-library", emulator}, {"LD_LIBRARY_PATH="});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("VK000001A"), std::string::npos) << "the one named: " << r.out;

    r = run({"list"}, {"LD_LIBRARY_PATH=", "VORNA_D2XX_LIBRARY=/nonexistent/libftd2xx.so"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("Error : Unable to load /nonexistent/libftd2xx.so.."), std::string::npos) << r.out;

    r = run({"--version"}, {"LD_LIBRARY_PATH=", "VORNA_D2XX_LIBRARY=/nonexistent/libftd2xx.so"});
    EXPECT_EQ(r.status, 3) << "a version without a library to use is no success";
    EXPECT_NE(r.err.find("no D2XX library could be loaded"), std::string::npos) << r.err;
}

TEST_F(CliSafety, HelpShowsTheNewOptions) {
    const Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty());
    for (const char* word : {"--offset", "--dump", "--serial", "protect", "unprotect", "0x-hex", "multiple of 64 KiB",
                             "--d2xx-library"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
