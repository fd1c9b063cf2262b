// Devices as they come from a careless or hostile bench: modules whose EEPROMs share
// a serial or carry none, more modules than a run takes, descriptions and serials
// that hold terminal controls or bytes no locale shows, a flash forced to a part it is
// not, and no flash at all. Each module is the one named, nothing reaches the terminal
// raw, and nothing is touched on a guess.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/run_vornaflash.h"
#include "tests/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
constexpr std::size_t kFlashSize = 16 * 1024 * 1024;
constexpr std::size_t kImageSize = 70000;
constexpr std::uint8_t kOld = 0x5A;
constexpr int kExitUnusable = 3;
constexpr const char* kModule = "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B";

std::string modules(int count) {
    std::string devices;
    for (int i = 0; i < count; ++i) devices += std::string(i == 0 ? "" : ";") + kModule;
    return devices;
}

class OddDevices : public InWorkFolder<> {
protected:
    void SetUp() override {
        InWorkFolder::SetUp();
        image.resize(kImageSize);
        for (std::size_t i = 0; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>(i * 11 + i / 300 + 7);
        writeBytes(dir / "design.bin", image);
    }

    // Module m's flash (channel A's), filled with old content first.
    void oldContent(int module) const {
        writeBytes(dir / "flash" / ("flash" + std::to_string(2 * module) + ".bin"), Bytes(kFlashSize, kOld));
    }
    bool holdsImage(int module) const {
        const Bytes flash = readBytes(dir / "flash" / ("flash" + std::to_string(2 * module) + ".bin"));
        return flash.size() == kFlashSize && std::equal(image.begin(), image.end(), flash.begin());
    }
    bool untouched(int module) const {
        return readBytes(dir / "flash" / ("flash" + std::to_string(2 * module) + ".bin")) == Bytes(kFlashSize, kOld);
    }
    Result run(const Strings& arguments, const Strings& settings) {
        Strings environment = {"VORNA_SIM_FAULTS=", "VORNA_SIM_TRACE=", "VORNA_SIM_SPEED=", "VORNA_SIM_PLUGGED="};
        environment.insert(environment.end(), settings.begin(), settings.end());
        return runVornaflash(dir, arguments, environment);
    }

    Bytes image;
};

// Modules 1 and 2 carry one serial, module 3 none: each is the one its position names,
// a serial two modules carry names neither, and every line names them apart.
TEST_F(OddDevices, ModulesSharingASerialOrWithoutOneAreToldApartByWhereTheySit) {
    const Strings world = {"VORNA_SIM_DEVICES=" + modules(4),
                           "VORNA_SIM_SERIALS=VK000001A;VK000001B;VK000002A;VK000002B;VK000002A;VK000002B;;"};
    for (int m = 0; m < 4; ++m) oldContent(m);

    Result r = run({"program", "design.bin", "--module", "1,2"}, world);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(untouched(0));
    EXPECT_TRUE(holdsImage(1) && holdsImage(2));
    EXPECT_NE(r.out.find("VK000002@1031: Programming completed..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("VK000002@1041: Programming completed..."), std::string::npos) << r.out;

    for (int m = 0; m < 4; ++m) oldContent(m);
    r = run({"program", "design.bin", "--serial", "VK000002"}, world);
    EXPECT_EQ(r.status, kExitUnusable);
    EXPECT_NE(r.err.find("2 modules carry serial VK000002 (positions 1, 2 in 'vornaflash list'): choose one with "
                         "--module; nothing was touched"),
              std::string::npos)
        << r.err;
    r = run({"program", "design.bin", "--serial", "VK000002,VK000001"}, world);
    EXPECT_EQ(r.status, kExitUnusable);
    EXPECT_NE(r.err.find("2 modules carry serial VK000002: choose them by position"), std::string::npos) << r.err;
    for (int m = 0; m < 4; ++m) EXPECT_TRUE(untouched(m)) << m;

    r = run({"program", "design.bin", "--all", "--fast", "--report", "report.csv"}, world);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (int m = 0; m < 4; ++m) EXPECT_TRUE(holdsImage(m)) << m;
    EXPECT_NE(r.out.find("no-serial@1051: Programming completed..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no-serial@1051 programmed and verified"), std::string::npos) << "its summary row";
    // The records tell the twins and the module without a serial apart as the lines do.
    std::vector<std::string> ends;
    std::istringstream records(text(dir / "report.csv"));
    for (std::string line; std::getline(records, line);) {
        Strings fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        ends.push_back(fields.at(1) + "@" + (line.back() == ',' ? "" : fields.back()));
    }
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (Strings{"@1051", "VK000001@1021", "VK000002@1031", "VK000002@1041", "serial@usb_location"}));
}

// More modules than one run takes: --all refuses in one line and touches none.
TEST_F(OddDevices, MoreModulesThanARunTakesAreRefusedInOneLine) {
    const Result r = run({"program", "design.bin", "--all"}, {"VORNA_SIM_DEVICES=" + modules(34)});
    EXPECT_EQ(r.status, kExitUnusable);
    EXPECT_EQ(r.err, "vornaflash: 34 modules are plugged in, more than the 32 one run takes; nothing was programmed "
                     "(name them with --module or --serial, or unplug some)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "flash")) << "no module was opened";
}

// A channel that cannot be opened is a failure to open it, named so; only a module the
// list shows open elsewhere is "held by another program". An argument's bytes reach
// the terminal escaped, also in the parser's own complaint.
TEST_F(OddDevices, AFailedOpenIsNotTakenForAHeldModuleAndArgumentsAreEscaped) {
    oldContent(0);
    Result r = run({"program", "design.bin"}, {"VORNA_SIM_DEVICES=", "VORNA_SIM_FAULTS=FT_OpenEx#1=FT_DEVICE_NOT_OPENED"});
    EXPECT_EQ(r.status, kExitUnusable);
    EXPECT_NE(r.err.find("the open failed (FT_DEVICE_NOT_OPENED)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("held by another program"), std::string::npos) << r.err;
    r = run({"program", "design.bin", "\x1b[31mZ"}, {"VORNA_SIM_DEVICES="});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\\x1b[31mZ"), std::string::npos) << r.err;
    EXPECT_TRUE(untouched(0));
}

struct Shown {
    const char* name;
    const char* locale;
    std::string description;  // of channel A, before the match text
    std::string serial;
    std::vector<std::string> shown;  // what the output holds instead
};

void PrintTo(const Shown& c, std::ostream* out) { *out << c.name; }

class DeviceText : public OddDevices, public ::testing::WithParamInterface<Shown> {};

// What a device says about itself reaches the terminal escaped: no control byte, and
// no byte the locale's character set cannot show, in list, info, or a run's lines.
TEST_P(DeviceText, NothingADeviceSaysReachesTheTerminalRaw) {
    const Shown& c = GetParam();
    oldContent(0);
    oldContent(1);
    const Strings world = {"LC_ALL=" + std::string(c.locale),
                           "VORNA_SIM_DEVICES=" + c.description + "Vorna Kintex 7 FPGA Module A;B;" + kModule,
                           "VORNA_SIM_SERIALS=" + c.serial + ";X;VK000002A;VK000002B"};
    std::string all;
    for (const Strings& arguments : {Strings{"list"}, Strings{"info"}, Strings{"program", "design.bin", "--all"}}) {
        const Result r = run(arguments, world);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        all += r.out + r.err;
    }
    for (const char c : all) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << "a control byte " << int(byte) << " in\n" << all;
        if (byte < 0x20 && byte != '\n') break;
    }
    for (const std::string& text : c.shown) EXPECT_NE(all.find(text), std::string::npos) << text << " in\n" << all;
    EXPECT_TRUE(holdsImage(0) && holdsImage(1));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, DeviceText,
    ::testing::Values(
        Shown{"terminal_controls", "C.UTF-8", "\x1b[2J\x1b[6n", "\x1b[31m\x07VK1A",
              {"\\x1b[2J\\x1b[6nVorna Kintex 7 FPG", "\\x1b[31m\\x07VK1A", "\\x1b[31m\\x07VK1: Programming"}},
        Shown{"c1_control_in_utf8", "C.UTF-8", "\xc2\x9b" "2J", "VK1\xc2\x9b" "A", {"\\xc2\\x9b2J", "VK1\\xc2\\x9bA"}},
        Shown{"utf8_under_a_utf8_locale", "C.UTF-8", "\xc3\xa9t\xc3\xa9 ", "\xc3\xa9" "A", {"\xc3\xa9t\xc3\xa9 Vorna", "\xc3\xa9: Programming"}},
        Shown{"utf8_under_the_c_locale", "C", "\xc3\xa9t\xc3\xa9 ", "\xc3\xa9" "A",
              {"\\xc3\\xa9t\\xc3\\xa9 Vorna", "\\xc3\\xa9: Programming"}},
        Shown{"latin1_bytes_under_a_utf8_locale", "C.UTF-8", "\xe9t\xe9 ", "\xe9" "A", {"\\xe9t\\xe9 Vorna", "\\xe9: Programming"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    const char* part;    // the module's flash
    const char* faults;
    Strings arguments;
    const char* says;    // on standard output or standard error
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class NoGuessing : public OddDevices, public ::testing::WithParamInterface<Refusal> {};

// A flash is never taken for a part its ID says it is not, and one that does not
// answer is neither written, nor read into a file, nor verified.
TEST_P(NoGuessing, AFlashIsTakenForWhatItIsOrRefused) {
    const Refusal& c = GetParam();
    oldContent(0);
    writeBytes(dir / "blank.bin", Bytes(4096, 0xFF));
    const Result r = run(c.arguments, {"VORNA_SIM_DEVICES=", std::string("VORNA_SIM_FLASH_PART=") + c.part,
                                       std::string("VORNA_SIM_FAULTS=") + c.faults});
    EXPECT_EQ(r.status, kExitUnusable) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(untouched(0));
    EXPECT_FALSE(std::filesystem::exists(dir / "flash" / "flash0.status")) << "no status register was written";
    EXPECT_FALSE(std::filesystem::exists(dir / "copy.bin")) << "no file of a flash that did not answer";
}

INSTANTIATE_TEST_SUITE_P(
    Cli, NoGuessing,
    ::testing::Values(
        Refusal{"a_known_part_forced_to_another", "N25Q128A", "", {"program", "blank.bin", "--force-part", "MT25QL256"},
                "The flash answers ID 20 ba 18, a N25Q128A, not a MT25QL256"},
        Refusal{"the_same_in_a_fast_run", "N25Q128A", "", {"program", "blank.bin", "--fast", "--force-part", "MT25QL256"},
                "a N25Q128A, not a MT25QL256"},
        Refusal{"protect_on_a_macronix_forced_to_winbond", "MX25L12835F", "", {"protect", "--force-part", "W25Q128JV"},
                "the flash answers ID c2 20 18, a MX25L12835F, not a W25Q128JV"},
        Refusal{"read_with_no_flash", "N25Q128A", "flash:absent", {"read", "copy.bin", "--length", "4K"},
                "No flash answers (its ID reads ff ff ff): nothing was read..."},
        Refusal{"verify_with_no_flash", "N25Q128A", "flash:absent", {"verify", "blank.bin"},
                "No flash answers (its ID reads ff ff ff): nothing was verified..."},
        Refusal{"program_forced_with_no_flash", "N25Q128A", "flash:absent",
                {"program", "blank.bin", "--force-part", "N25Q128A"}, "does not answer (its status reads 0xff)"},
        Refusal{"protect_with_no_flash", "N25Q128A", "flash:absent", {"protect"}, "no flash answers"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
