// Debian's flashrom, which nobody here wrote, against the emulated module through
// libftdi1 and our libusb-1.0: it must find the chip, read it, write and verify an
// image, erase, and fail cleanly when the module is pulled. And Debian's ftdi_eeprom
// reads the module's EEPROM the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
constexpr std::size_t kFlashSize = 16 * 1024 * 1024;
const char kFlashrom[] = "/usr/sbin/flashrom";
const Strings kProgrammer = {"-p", "ft2232_spi:type=2232H,port=A", "-c", "N25Q128..3E"};

struct Result {
    int status = -1;
    std::string out;
};

class Flashrom : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(kFlashrom)) << "scripts/setup installs Debian's flashrom";
        dir = std::filesystem::temp_directory_path() /
              ("vorna-flashrom-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "flash");
        std::mt19937 random(7);
        contents.resize(kFlashSize);
        for (auto& b : contents) b = static_cast<std::uint8_t>(random());
        writeBytes(dir / "flash" / "flash0.bin", contents);
    }
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(dir);
    }

    Bytes flash() const { return readBytes(dir / "flash" / "flash0.bin"); }

    // flashrom with the emulator's libusb first on the loader's path. Busy times are a
    // hundredth of the typical ones: flashrom waits them out in real time.
    Result run(Strings arguments, bool withChip = true) {
        Strings all = withChip ? kProgrammer : Strings(kProgrammer.begin(), kProgrammer.begin() + 2);
        all.insert(all.end(), arguments.begin(), arguments.end());
        const pid_t child = fork();
        if (child == 0) {
            if (::chdir(dir.c_str()) != 0) _exit(127);
            const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            setenv("LD_LIBRARY_PATH", VORNA_USB_LIBRARY_DIR, 1);
            setenv("VORNA_SIM_FLASH_DIR", (dir / "flash").c_str(), 1);
            setenv("VORNA_SIM_TIMING", "scaled:0.01", 1);
            setenv("VORNA_SIM_FAULTS", faults.c_str(), 1);
            unsetenv("VORNA_SIM_DEVICES");
#ifdef VORNA_PRELOAD
            setenv("LD_PRELOAD", VORNA_PRELOAD, 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // flashrom's own, not ours
#endif
            std::vector<char*> argv = {const_cast<char*>(kFlashrom)};
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(kFlashrom, argv.data());
            _exit(127);
        }
        int raw = 0;
        waitpid(child, &raw, 0);
        const Bytes out = readBytes(dir / "out.txt");
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(out.begin(), out.end())};
    }

    std::filesystem::path dir;
    Bytes contents;
    std::string faults;
};

TEST_F(Flashrom, ProbesAndNamesTheChip) {
    const Result r = run({}, false);
    EXPECT_NE(r.out.find("Found Micron/Numonyx/ST flash chip \"N25Q128..3E\" (16384 kB, SPI) on ft2232_spi."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(flash(), contents) << "a probe changes nothing";
}

TEST_F(Flashrom, ReadsTheWholeFlash) {
    const Result r = run({"-r", "read.bin"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readBytes(dir / "read.bin"), contents);
}

TEST_F(Flashrom, WritesAndVerifiesAnImage) {
    Bytes image = contents;
    std::mt19937 random(11);
    for (std::size_t i = 0; i < 0x40000; ++i) image[i] = static_cast<std::uint8_t>(random());
    image[0x123456] = 0x00;  // and one byte further up
    writeBytes(dir / "image.bin", image);
    const Result r = run({"-w", "image.bin"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("VERIFIED"), std::string::npos) << r.out;
    EXPECT_EQ(flash(), image);
}

TEST_F(Flashrom, ErasesARegion) {
    std::ofstream(dir / "layout.txt") << "00000000:0003ffff boot\n00040000:00ffffff rest\n";
    const Result r = run({"-l", "layout.txt", "-i", "boot", "-E"});
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes after = flash();
    EXPECT_TRUE(std::all_of(after.begin(), after.begin() + 0x40000, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(after.begin() + 0x40000, after.end(), contents.begin() + 0x40000));
}

TEST_F(Flashrom, FailsCleanlyOnAPulledModule) {
    faults = "unplug#40";  // during the probe, after the set-up
    const Result r = run({"-r", "read.bin"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(flash(), contents);
}

}  // namespace

namespace {

// Debian's ftdi_eeprom reads the emulated module's EEPROM through libftdi1: the
// strings the descriptors show, and no checksum complaint.
TEST(FtdiEeprom, ReadsTheModulesEepromWithAGoodChecksum) {
    const char tool[] = "/usr/bin/ftdi_eeprom";
    ASSERT_TRUE(std::filesystem::exists(tool)) << "scripts/setup installs Debian's ftdi-eeprom";
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorna-eeprom-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "module.conf") << "vendor_id=0x0403\nproduct_id=0x6010\nfilename=\"eeprom.bin\"\n";
    std::string preload;
#ifdef VORNA_PRELOAD
    preload = "LD_PRELOAD=" VORNA_PRELOAD " ASAN_OPTIONS=detect_leaks=0 ";  // ftdi_eeprom is not ours
#endif
    const std::string command = "cd '" + dir.string() + "' && env -u VORNA_SIM_FLASH_DIR -u VORNA_SIM_DEVICES " +
                                preload + "LD_LIBRARY_PATH=" VORNA_USB_LIBRARY_DIR " " + tool +
                                " --verbose --read-eeprom module.conf 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << out;
    EXPECT_NE(out.find("Product:      Vorna Kintex 7 FPGA Module"), std::string::npos) << out;
    EXPECT_NE(out.find("Serial:       VK000001"), std::string::npos) << out;
    EXPECT_EQ(out.find("ismatch"), std::string::npos) << out;
    EXPECT_EQ(readBytes(dir / "eeprom.bin").size(), 256u);
    std::filesystem::remove_all(dir);
}

}  // namespace
