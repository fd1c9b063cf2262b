// The tool through FTDI's own D2XX library for Linux, linked over the emulated
// module's USB door as it would run over the real libusb: the device list as our two
// D2XX libraries give it, every command with the flash checked byte for byte, a
// pulled cable, and many runs in a row. FTDI's library is fetched at test time
// (scripts/ftdi-d2xx) and never shipped; its licence governs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/run_vornaflash.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
constexpr std::size_t kFlashSize = 16 * 1024 * 1024;
constexpr std::uint8_t kOld = 0x5A;
constexpr std::size_t kImageSize = 200000;

// The folder scripts/ftdi-d2xx fills (it fetches the package the first time).
std::string ftdiLibrary() {
    static const std::string path = [] {
        std::FILE* script = ::popen(VORNA_SOURCE_DIR "/scripts/ftdi-d2xx 2>&1", "r");
        if (script == nullptr) return std::string();
        std::string output;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, script) != nullptr) output = buffer;
        if (::pclose(script) != 0) return std::string();
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output + "/libftd2xx.so";
    }();
    return path;
}

// Output of a program run with these environment entries ("NAME=value", "NAME=").
std::string outputOf(const std::string& command, const Strings& environment) {
    std::string unset, set;
    for (const std::string& entry : environment) {
        if (entry.back() == '=') {
            unset += " -u " + entry.substr(0, entry.size() - 1);
        } else {
            set += " '" + entry + "'";
        }
    }
    const std::string line = "env" + unset + set;
    std::FILE* pipe = ::popen((line + " " + command).c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return output;
}

class FtdiLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        library = ftdiLibrary();
        ASSERT_TRUE(std::filesystem::exists(library)) << "scripts/ftdi-d2xx could not provide FTDI's library";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::temp_directory_path() / ("vorna-ftdi-" + std::to_string(::getpid()) + "-" + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "flash");
        writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOld));
        image.resize(kImageSize);
        for (std::size_t i = 0; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + i / 509);
        writeBytes(dir / "design.bin", image);
    }
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(dir);
    }

    // A machine whose only D2XX library is FTDI's, over the emulated libusb, with the
    // serial driver unloaded as FTDI tells its users to.
    Strings world(const Strings& more = {}) const {
        Strings entries = {"LD_LIBRARY_PATH=" VORNA_USB_LIBRARY_DIR, "VORNA_SIM_SERIAL_DRIVER=unloaded",
                           "VORNA_SIM_DEVICES=", "VORNA_SIM_FAULTS=", "VORNA_SIM_TRACE=", "VORNA_SIM_SPEED="};
        entries.insert(entries.end(), more.begin(), more.end());
        return entries;
    }
    Result vornaflash(Strings arguments, const Strings& more = {}) const {
        arguments.insert(arguments.begin(), {"--d2xx-library", library});
        return runVornaflash(dir, arguments, world(more));
    }
    Bytes flash() const { return readBytes(dir / "flash" / "flash0.bin"); }

    std::string library;
    std::filesystem::path dir;
    Bytes image;
};

TEST_F(FtdiLibrary, ListsTheChannelsAsOurLibrariesDo) {
    const struct {
        const char* name;
        const char* devices;
        const char* openFirst;
    } cases[] = {
        {"one module", "", ""},
        {"one module, channel A open", "", "0"},
        {"two modules, channel B of the second open",
         "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B;Vorna Kintex 7 FPGA Module A;"
         "Vorna Kintex 7 FPGA Module B",
         "3"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Strings environment = world({"VORNA_SIM_FLASH_DIR=" + (dir / "flash").string()});
        environment.push_back(*test.devices ? std::string("VORNA_SIM_DEVICES=") + test.devices : "VORNA_SIM_DEVICES=");
        const std::string ftdis = outputOf(std::string(LIST_D2XX) + " " + library + " " + test.openFirst, environment);
        ASSERT_NE(ftdis.find("flags"), std::string::npos) << ftdis;
        EXPECT_EQ(outputOf(std::string(LIST_D2XX) + " " VORNA_SIM_LIBRARY_DIR "/libftd2xx.so " + test.openFirst,
                           environment),
                  ftdis)
            << "our D2XX emulator";
        EXPECT_EQ(outputOf(std::string(LIST_D2XX) + " " VORNA_FTDI_LIBRARY_DIR "/libftd2xx.so " + test.openFirst,
                           environment),
                  ftdis)
            << "our library over libftdi1";
    }
}

TEST_F(FtdiLibrary, EveryCommandDoesWhatItSays) {
    const Result listed = vornaflash({"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("VK000001A"), std::string::npos) << listed.out;
    const Result info = vornaflash({"info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("(ID 20 ba 18)"), std::string::npos) << info.out;

    Bytes expected(kFlashSize, kOld);
    std::copy(image.begin(), image.end(), expected.begin());
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "plain");
        writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOld));
        Strings arguments = {"program", "design.bin"};
        if (fast) arguments.push_back("--fast");
        const Result programmed = vornaflash(arguments);
        EXPECT_EQ(programmed.status, 0) << programmed.out << programmed.err;
        EXPECT_TRUE(flash() == expected) << "the image, and everything else as it was";
    }
    EXPECT_EQ(vornaflash({"verify", "design.bin"}).status, 0);
    const Result read = vornaflash({"read", "copy.bin", "--length", "1M"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(readBytes(dir / "copy.bin") == Bytes(expected.begin(), expected.begin() + (1 << 20)));

    EXPECT_EQ(vornaflash({"protect"}).status, 0);
    EXPECT_NE(vornaflash({"info"}).out.find("BP3-BP0  1111"), std::string::npos);
    const Result refused = vornaflash({"program", "design.bin"});
    EXPECT_EQ(refused.status, 3) << "the flash is protected where the image goes";
    EXPECT_EQ(vornaflash({"unprotect"}).status, 0);
    EXPECT_NE(vornaflash({"info"}).out.find("protected: nothing"), std::string::npos);
    EXPECT_TRUE(flash() == expected) << "protection changes no data";
}

TEST_F(FtdiLibrary, APulledCableIsNoSuccess) {
    for (const char* moment : {"unplug#300", "unplug#3000"}) {
        SCOPED_TRACE(moment);
        const Result run = vornaflash({"program", "design.bin"}, {std::string("VORNA_SIM_FAULTS=") + moment});
        EXPECT_EQ(run.status, 3) << run.out << run.err;
        EXPECT_EQ(run.out.find("Programming completed"), std::string::npos) << run.out;
    }
}

// With ftdi_sio loaded FTDI's library cannot claim the channels and lists them without
// a name: the tool says so, and how to get past it, instead of "no module found".
TEST_F(FtdiLibrary, TheSerialDriverHoldingTheChannelsIsToldApartFromNoModule) {
    const Result info = vornaflash({"info"}, {"VORNA_SIM_SERIAL_DRIVER=bound"});
    EXPECT_EQ(info.status, 4) << info.out << info.err;
    EXPECT_NE(info.err.find("the kernel's serial driver holds them"), std::string::npos) << info.err;
    EXPECT_NE(info.err.find("--d2xx-library"), std::string::npos) << "the library that detaches it";
}

TEST_F(FtdiLibrary, FiftyRunsInARowEndWell) {
    for (int run = 0; run < 50; ++run) {
        const Result info = vornaflash({"info"});
        ASSERT_EQ(info.status, 0) << "run " << run << ": " << info.out << info.err;
    }
}

}  // namespace
