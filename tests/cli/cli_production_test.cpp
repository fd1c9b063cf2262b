// A production line through the real vornaflash: several modules at once with one
// failing, the report file, and the station that programs each module plugged in.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/cli/run_vornaflash.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const char* kModule = "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B";
constexpr int kModules = 4;
constexpr const char* kHeader = "time,serial,image,image_sha256,flash_part,flash_id,result,seconds,tool_version";

class Production : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("vorna-production-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "flash");
        for (int i = 0; i < kModules; ++i) devices += std::string(i == 0 ? "" : ";") + kModule;
    }
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(dir);
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> variables = {"VORNA_SIM_DEVICES=" + devices, "VORNA_SIM_FAULTS=" + faults};
        if (plugFile) variables.push_back("VORNA_SIM_PLUGGED=" + (dir / "plugged").string());
        if (!speed.empty()) variables.push_back("VORNA_SIM_SPEED=" + speed);
        return variables;
    }
    Result run(const std::vector<std::string>& arguments) { return runVornaflash(dir, arguments, environment()); }

    Bytes image(std::size_t size) const {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + i / 512);
        writeBytes(dir / "design.bin", bytes);
        return bytes;
    }
    bool holdsImage(int module, const Bytes& data) const {
        const Bytes flash = readBytes(dir / "flash" / ("flash" + std::to_string(2 * module) + ".bin"));
        return flash.size() >= data.size() && std::equal(data.begin(), data.end(), flash.begin());
    }

    // The report's records, each split into its fields; the header is checked.
    std::vector<std::vector<std::string>> records() const {
        std::istringstream lines(text(dir / "report.csv"));
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, kHeader);
        std::vector<std::vector<std::string>> found;
        while (std::getline(lines, line)) {
            std::vector<std::string> fields;
            std::istringstream cells(line);
            for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
            EXPECT_EQ(fields.size(), 9u) << line;
            found.push_back(fields);
        }
        return found;
    }
    // The result a module's last record gives.
    std::string resultOf(const std::string& serial) const {
        std::string result;
        for (const auto& fields : records()) {
            if (fields.size() == 9 && fields[1] == serial) result = fields[6];
        }
        return result;
    }

    // Which modules are plugged in, as the emulator reads it.
    void plug(const std::string& modules) const { replaceFile(dir / "plugged", modules); }
    bool waitForOutput(const std::string& wanted) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (text(dir / "out.txt").find(wanted) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::filesystem::path dir;
    std::string devices;
    std::string faults;
    std::string speed;
    bool plugFile = false;
};

std::string sha256Of(const std::filesystem::path& path) {
    std::FILE* pipe = ::popen(("sha256sum '" + path.string() + "'").c_str(), "r");
    char digest[65] = {};
    const bool read = pipe != nullptr && std::fread(digest, 1, 64, pipe) == 64;
    if (pipe != nullptr) ::pclose(pipe);
    return read ? digest : "";
}

// Whatever makes the second module fail, the other three are programmed, verified and
// recorded, and the exit status is the failed module's.
TEST_F(Production, OneModuleFailingInEachWayLeavesTheOthersToPass) {
    const Bytes data = image(70000);
    const struct {
        const char* fault;
        int status;
        const char* result;
    } cases[] = {
        {"module2:FT_Read#20=FT_IO_ERROR", 3, "failed at erase"},
        {"module2:unplug#300", 3, "failed at erase"},
        {"module2:flash:protect", 3, "failed at protection check"},
        {"module2:flash:flip@0x100", 1, "verify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        faults = c.fault;
        std::filesystem::remove_all(dir / "flash");
        std::filesystem::create_directories(dir / "flash");
        std::filesystem::remove(dir / "report.csv");
        const Result r = run({"program", "design.bin", "--all", "--report", "report.csv"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const int module : {0, 2, 3}) {
            const std::string serial = "VK00000" + std::to_string(module + 1);
            EXPECT_TRUE(holdsImage(module, data)) << serial;
            EXPECT_EQ(resultOf(serial), "programmed and verified") << serial;
        }
        EXPECT_EQ(resultOf("VK000002"), c.result);
        EXPECT_NE(r.out.find(std::string("VK000002     ") + c.result), std::string::npos) << r.out;
        EXPECT_EQ(records().size(), 4u);
    }
}

// On a terminal, each module has a live line (serial, phase, percent, rate) redrawn
// in place below the log lines; the summary follows when all are done.
TEST_F(Production, OnATerminalEachModuleHasALiveLine) {
    image(300000);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::chdir(dir.c_str()) != 0) _exit(127);
        setenv("VORNA_SIM_FLASH_DIR", (dir / "flash").c_str(), 1);
        setenv("VORNA_SIM_DEVICES", devices.c_str(), 1);
        execl(VORNAFLASH, VORNAFLASH, "program", "design.bin", "--all", nullptr);
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<std::size_t>(n));
    int raw = 0;
    waitpid(child, &raw, 0);
    ::close(terminal);
    EXPECT_EQ(WEXITSTATUS(raw), 0) << screen;
    EXPECT_NE(screen.find("\033[4A"), std::string::npos) << "the board of four lines is redrawn in place";
    for (int module = 1; module <= kModules; ++module) {
        const std::string serial = "VK00000" + std::to_string(module);
        EXPECT_NE(screen.find("\r" + serial + "     program "), std::string::npos) << serial;
        EXPECT_NE(screen.find("\r" + serial + "     programmed and verified\033[K"), std::string::npos) << serial;
        EXPECT_NE(screen.find("\033[K" + serial + ": Programming completed..."), std::string::npos) << serial;
    }
    EXPECT_NE(screen.find("MiB/s"), std::string::npos);
    EXPECT_LT(screen.rfind("\033[4A"), screen.find("module       result")) << "the summary comes last";
}

// Each run appends its records and keeps every earlier one: the header once, the
// image's digest as sha256sum gives it, the flash's part and identification.
TEST_F(Production, TheReportKeepsEveryRecord) {
    image(70000);
    ASSERT_EQ(run({"program", "design.bin", "--all", "--fast", "--report", "report.csv"}).status, 0);
    const Result single = run({"program", "design.bin", "--serial", "VK000003", "--report", "report.csv"});
    ASSERT_EQ(single.status, 0) << single.err;
    EXPECT_NE(single.out.find("Programming completed..."), std::string::npos) << "a single run's own lines";
    const auto found = records();
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found.back()[1], "VK000003");
    for (const auto& fields : found) {
        EXPECT_EQ(fields[0].size(), std::string("2026-12-17T10:00:00Z").size()) << fields[0];
        EXPECT_EQ(fields[2], "design.bin");
        EXPECT_EQ(fields[3], sha256Of(dir / "design.bin"));
        EXPECT_EQ(fields[4], "N25Q128A");
        EXPECT_EQ(fields[5], "20 ba 18 10 00 00");
        EXPECT_EQ(fields[6], "programmed and verified");
    }
}

// A report that cannot be kept is refused before any module is touched: a folder, a
// device, a FIFO (at once, not waited for), an empty name.
TEST_F(Production, AReportThatCannotBeKeptStopsTheRunBeforeItStarts) {
    image(1000);
    std::filesystem::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* stderrHas;
    } cases[] = {
        {{"program", "design.bin", "--all", "--report", "folder"}, 3, "cannot append to the report folder"},
        {{"program", "design.bin", "--report", "fifo"}, 3, "cannot append to the report fifo"},
        {{"program", "design.bin", "--report", "/dev/null"}, 3, "cannot append to the report /dev/null"},
        {{"station", "design.bin", "--report", "folder"}, 3, "cannot append to the report folder"},
        {{"program", "design.bin", "--all", "--report", ""}, 2, "--report takes a file name"},
        {{"program", "missing.bin", "--all", "--report", "report.csv"}, 3, "cannot read missing.bin"},
        {{"verify", "design.bin", "--report", "report.csv"}, 2, "verify does not take --report"},
        {{"station", "design.bin", "--offset", "0"}, 2, "station does not take --offset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const Result r = run(c.arguments);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir / "flash")) << "no module was opened";
        EXPECT_FALSE(std::filesystem::exists(dir / "report.csv"));
    }
}

// The station programs each module as it is plugged in, once: a module that stays in
// is left alone, one pulled out during its run is programmed again when it comes back,
// and Ctrl-C stops the run under way at a safe point and ends with the count. Through
// the emulator's D2XX door, and through our libftdi library over its USB door.
class Station : public Production, public ::testing::WithParamInterface<bool> {};

TEST_P(Station, ProgramsEachModulePluggedInOnce) {
    plugFile = true;
    speed = "1";
    plug("");
    const Bytes data = image(1024 * 1024);
    std::vector<std::string> arguments = {"station", "design.bin", "--report", "report.csv"};
    std::vector<std::string> variables = environment();
    if (GetParam()) {
        // Our D2XX library over libftdi1, through the emulated module's USB door.
        arguments.insert(arguments.end(), {"--d2xx-library", VORNA_FTDI_LIBRARY_DIR "/libftd2xx.so"});
        variables.push_back("LD_LIBRARY_PATH=" VORNA_USB_LIBRARY_DIR);
    }
    const pid_t station = startVornaflash(dir, arguments, variables);
    ASSERT_TRUE(waitForOutput("Station: ")) << text(dir / "err.txt");
    plug("1");
    ASSERT_TRUE(waitForOutput("VK000001: programmed and verified"));
    plug("1 2");
    ASSERT_TRUE(waitForOutput("VK000002: Comparing and writing"));
    plug("1");
    ASSERT_TRUE(waitForOutput("VK000002: failed"));
    plug("1 2 3");
    ASSERT_TRUE(waitForOutput("(3 passed, 1 failed)"));
    plug("1 2 3 4");
    ASSERT_TRUE(waitForOutput("VK000004: Comparing and writing"));
    ::kill(station, SIGINT);
    const Result r = finishVornaflash(dir, station);

    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("Station ended: 3 passed, 1 failed, 1 stopped."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("VK000004: Stopped on request..."), std::string::npos) << r.out;
    std::size_t firstPasses = 0;
    for (std::size_t at = 0; (at = r.out.find("VK000001: programmed and verified", at)) != std::string::npos; ++at) {
        ++firstPasses;
    }
    EXPECT_EQ(firstPasses, 1u) << "a module that stays in is done";
    for (const int module : {0, 1, 2}) EXPECT_TRUE(holdsImage(module, data)) << module;
    std::vector<std::string> results;
    for (const auto& fields : records()) results.push_back(fields[1] + " " + fields[6]);
    std::sort(results.begin(), results.end());
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0], "VK000001 programmed and verified");
    EXPECT_EQ(results[1].substr(0, 16), "VK000002 failed ") << results[1];
    EXPECT_EQ(results[2], "VK000002 programmed and verified");
    EXPECT_EQ(results[3], "VK000003 programmed and verified");
    EXPECT_EQ(results[4], "VK000004 stopped");
}

INSTANTIATE_TEST_SUITE_P(Doors, Station, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OverLibftdi" : "D2xxDoor"; });

}  // namespace
