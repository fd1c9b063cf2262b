// A production line through the real vornaflash: several modules at once with one
// failing, the report file, and the station that programs each module plugged in.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/cli/run_vornaflash.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const char* kModule = "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B";
constexpr int kModules = 4;
constexpr const char* kHeader = "time,serial,image,image_sha256,flash_part,flash_id,result,seconds,tool_version,usb_location";
constexpr std::size_t kFields = 10;

class Production : public InWorkFolder<> {
protected:
    void SetUp() override {
        InWorkFolder::SetUp();
        for (int i = 0; i < kModules; ++i) devices += std::string(i == 0 ? "" : ";") + kModule;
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
            EXPECT_EQ(fields.size(), kFields) << line;
            found.push_back(fields);
        }
        return found;
    }
    // The result a module's last record gives.
    std::string resultOf(const std::string& serial) const {
        std::string result;
        for (const auto& fields : records()) {
            if (fields.size() == kFields && fields[1] == serial) result = fields[6];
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

    std::string devices;
    std::string faults;
    std::string speed;
    bool plugFile = false;
};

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
        EXPECT_NE(screen.find(serial + "     program "), std::string::npos) << serial;
        EXPECT_NE(screen.find(serial + "     programmed and verified\033[K\r\n"), std::string::npos) << serial;
        EXPECT_NE(screen.find("\033[3A" + serial + ": Programming completed..."), std::string::npos) << serial;
    }
    EXPECT_NE(screen.find("MiB/s"), std::string::npos);
    EXPECT_LT(screen.rfind("\033[4A"), screen.find("module       result")) << "the summary comes last";
}

// The board in a real terminal (tmux), 30 columns wide and with fewer rows than
// modules: its rows never wrap, the row it has no room for sums the rest up, and no
// copy of it piles up in the scrollback: each module's row is there once, in the last
// board. A terminal narrowed while a run goes on (SIGWINCH) gets a board that fits
// its new width.
TEST_F(Production, TheBoardFitsItsTerminalAndLeavesNoCopies) {
    constexpr int kMany = 12;
    devices.clear();
    for (int i = 0; i < kMany; ++i) devices += std::string(i == 0 ? "" : ";") + kModule;
    image(300000);
    const std::string socket = "vorna-" + std::to_string(::getpid());
    const auto tmux = [&](const std::string& command) {
        std::string output;
        std::FILE* pipe = ::popen(("tmux -L " + socket + " " + command + " 2>&1").c_str(), "r");
        char buffer[4096];
        for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        if (pipe != nullptr) ::pclose(pipe);
        return output;
    };
    const auto screen = [&] { return tmux("capture-pane -p -J -S - -t board"); };
    const auto waitForScreen = [&](const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (screen().find(wanted) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    // The board's rows in what the terminal shows and keeps: rows of a module that are
    // neither its log lines nor the summary table's (which gives a time), and the sum row.
    const auto boardRows = [](const std::string& shown) {
        std::istringstream lines(shown);
        std::vector<std::string> rows;
        for (std::string line; std::getline(lines, line);) {
            const bool moduleRow = line.rfind("VK0000", 0) == 0 && line.find(": ") == std::string::npos &&
                                   line.find(" s ") == std::string::npos;
            if (moduleRow || line.rfind("... ", 0) == 0) rows.push_back(line);
        }
        return rows;
    };
    const std::string run = "cd '" + dir.string() + "' && env LC_ALL=C.UTF-8 VORNA_SIM_FLASH_DIR='" +
                            (dir / "flash").string() + "' VORNA_SIM_DEVICES='" + devices +
                            "' VORNA_SIM_SPEED=8 XDG_STATE_HOME='" + std::getenv("XDG_STATE_HOME") + "' " + VORNAFLASH +
                            " program design.bin --all; echo END-OF-RUN; sleep 600";
    for (const bool narrowed : {false, true}) {
        SCOPED_TRACE(narrowed ? "narrowed during the run" : "30 columns throughout");
        tmux("-f /dev/null new-session -d -s board -x " + std::string(narrowed ? "100" : "30") + " -y 10 \"" + run + "\"");
        const auto copiesOfFirstRow = [](const std::vector<std::string>& rows) {
            return std::count_if(rows.begin(), rows.end(), [](const std::string& row) { return row.rfind("VK000001 ", 0) == 0; });
        };
        // A terminal that wraps a narrowed board's rows anew may push copies of its top
        // into the scrollback at the resize, more when a board already on its way at
        // the old width comes after it: nothing the program can see in time. Once the
        // board fits the new width, no more copies may come.
        std::ptrdiff_t atResize = 0;
        if (narrowed) {
            ASSERT_TRUE(waitForScreen("Programming flash...")) << screen();
            tmux("resize-window -t board -x 30 -y 10");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            for (;;) {
                const std::vector<std::string> rows = boardRows(screen());
                const bool fits = !rows.empty() && rows.back().rfind("... ", 0) == 0 && rows.back().size() <= 29u;
                if (fits || std::chrono::steady_clock::now() > deadline) {
                    atResize = copiesOfFirstRow(rows);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ASSERT_TRUE(waitForScreen("END-OF-RUN")) << screen();
        const std::vector<std::string> rows = boardRows(screen());
        tmux("kill-server");
        ASSERT_GE(rows.size(), 9u) << screen();
        const std::vector<std::string> last(rows.end() - 9, rows.end());
        for (const std::string& row : last) EXPECT_LE(row.size(), 29u) << row;
        EXPECT_EQ(last.front(), "VK000001     programmed and v");
        EXPECT_EQ(last.back(), "... 4 more: 0 at work, 4 fini");
        // One more than at the resize: a board caught there half redrawn.
        EXPECT_LE(copiesOfFirstRow(rows), narrowed ? atResize + 1 : 1) << "copies of the first module's row";
        for (int module = 0; module < kMany; ++module) EXPECT_TRUE(holdsImage(module, readBytes(dir / "design.bin")));
    }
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
    writeBytes(dir / "notabitstream.bit", Bytes(1000, 0x42));
    std::filesystem::create_symlink("nowhere.csv", dir / "dangling.csv");
    const std::string notes = "a user's notes\n";
    writeBytes(dir / "notes.txt", Bytes(notes.begin(), notes.end()));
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
        {{"station", "missing.bin", "--report", "report.csv"}, 3, "cannot read missing.bin"},
        {{"station", "notabitstream.bit", "--report", "report.csv"}, 3, "notabitstream.bit was refused"},
        {{"program", "/dev/zero", "--report", "report.csv"}, 3, "/dev/zero is not a regular file"},
        {{"program", "design.bin", "--report", "dangling.csv"}, 3, "it is a link to a file that does not exist"},
        {{"program", "design.bin", "--all", "--report", "notes.txt"}, 3, "does not start with the header vornaflash writes"},
        {{"program", "design.bin", "--report", "./design.bin"}, 2, "is the image itself; it is never written to"},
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
        EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.csv")) << "a dangling link's target is not created";
        EXPECT_EQ(text(dir / "notes.txt"), notes);
    }
}

// A record is written whole or not at all: on a full disk (here the file size limit
// the report reaches) the part that went out is cut back off, the run says so with
// the record and ends as a failure, and once there is room again the next record
// starts on a line of its own. A link leads to the report it names.
TEST_F(Production, ARecordIsWholeOrAbsent) {
    image(65536);  // a whole sector: no kept bytes, so no journal is written
    ASSERT_EQ(run({"program", "design.bin", "--serial", "VK000001", "--report", "report.csv"}).status, 0);
    // Earlier records, so that the report is far larger than the run's own output.
    const std::string line = text(dir / "report.csv").substr(std::string(kHeader).size() + 1);
    std::string earlier;
    while (earlier.size() < (1u << 20)) earlier += line;
    std::ofstream(dir / "report.csv", std::ios::app) << earlier;
    const std::size_t kept = records().size();
    std::filesystem::create_symlink("report.csv", dir / "link.csv");
    const rlim_t room = static_cast<rlim_t>(std::filesystem::file_size(dir / "report.csv") + line.size() + line.size() / 2);
    std::vector<std::string> variables = environment();
    variables.push_back("VORNA_SIM_FLASH_DIR=");  // the flashes in memory: no file of theirs grows
    const pid_t child = startVornaflash(dir, {"program", "design.bin", "--all", "--report", "link.csv"}, variables, [room] {
        const rlimit limit{room, room};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    const Result full = finishVornaflash(dir, child);
    EXPECT_EQ(full.status, 3) << full.out << full.err;
    EXPECT_NE(full.err.find("cannot write to the report link.csv: File too large; this record is not in it: "),
              std::string::npos)
        << full.err;
    EXPECT_NE(full.err.find("no later module is taken up, and later records are not written"), std::string::npos);
    EXPECT_EQ(records().size(), kept + 1) << "one more record, whole";
    ASSERT_EQ(run({"program", "design.bin", "--serial", "VK000002", "--report", "link.csv"}).status, 0);
    EXPECT_EQ(records().size(), kept + 2);  // records() checks each has all its fields
    EXPECT_EQ(std::filesystem::symlink_status(dir / "link.csv").type(), std::filesystem::file_type::symlink);
    // A line another program left without its end stays as it is, and the next record
    // starts a line of its own.
    std::ofstream(dir / "report.csv", std::ios::app) << "a half line";
    ASSERT_EQ(run({"program", "design.bin", "--serial", "VK000003", "--report", "report.csv"}).status, 0);
    const std::string report = text(dir / "report.csv");
    const std::size_t half = report.find("a half line\n");
    ASSERT_NE(half, std::string::npos) << report;
    EXPECT_EQ(report.find(",VK000003,", half), half + std::string("a half line\n").size() + std::string("2026-12-17T10:00:00Z").size());
    // A report of the header alone whose line end an editor dropped is still one.
    writeBytes(dir / "alone.csv", Bytes(kHeader, kHeader + std::strlen(kHeader)));
    ASSERT_EQ(run({"program", "design.bin", "--serial", "VK000003", "--report", "alone.csv"}).status, 0);
    EXPECT_EQ(text(dir / "alone.csv").find(std::string(kHeader) + "\n2"), 0u);
    // A new report that cannot take even its header is not left behind, empty.
    const pid_t none = startVornaflash(dir, {"program", "design.bin", "--serial", "VK000001", "--report", "new.csv"},
                                       environment(), [] {
                                           constexpr rlim_t kLessThanAHeader = 50;
                                           const rlimit limit{kLessThanAHeader, kLessThanAHeader};
                                           ::setrlimit(RLIMIT_FSIZE, &limit);
                                       });
    EXPECT_EQ(finishVornaflash(dir, none).status, 3);
    EXPECT_FALSE(std::filesystem::exists(dir / "new.csv"));
}

// What a spreadsheet would run is written as text, and bytes that are not UTF-8 are
// escaped, so that the report opens as the plain UTF-8 text it is.
TEST_F(Production, FieldsStayTextAndUtf8) {
    image(70000);
    std::filesystem::copy_file(dir / "design.bin", dir / "=1+2\xff.bin");
    std::vector<std::string> variables = environment();
    variables.push_back("VORNA_SIM_SERIALS=VK\xff" "A;VK000001B;=HYPERLINK(1)A;xB;@SUM(1)A;yB;;zB");
    const Result r = runVornaflash(dir, {"program", "=1+2\xff.bin", "--all", "--report", "report.csv"}, variables);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> serialFields;
    for (const auto& fields : records()) {
        EXPECT_EQ(fields[2], "'=1+2\\xff.bin");
        serialFields.push_back(fields[1]);
    }
    std::sort(serialFields.begin(), serialFields.end());
    // The module without a serial has its record too.
    EXPECT_EQ(serialFields, (std::vector<std::string>{"", "'=HYPERLINK(1)", "'@SUM(1)", "VK\\xff"}));
}

// A station reads its image once, at its start: a file replaced or half written
// while it runs changes nothing, and its records carry the digest of what was
// programmed. A report replaced while it runs (an editor's save) is left alone: the
// record is said instead, no new module is taken up, and the station ends a failure.
TEST_F(Production, AStationProgramsTheImageItReadAndKeepsItsRecordsWhole) {
    plugFile = true;
    plug("");
    const Bytes first = image(70000);
    const std::string digest = sha256Of(dir / "design.bin");
    const pid_t station = startVornaflash(dir, {"station", "design.bin", "--report", "report.csv"}, environment());
    ASSERT_TRUE(waitForOutput("Station: ")) << text(dir / "err.txt");
    writeBytes(dir / "design.bin.new", Bytes(30000, 0x77));
    std::filesystem::rename(dir / "design.bin.new", dir / "design.bin");
    plug("1");
    ASSERT_TRUE(waitForOutput("VK000001: programmed and verified"));
    EXPECT_TRUE(holdsImage(0, first));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records().front()[3], digest);

    const std::string saved = text(dir / "report.csv") + "an editor's line\n";
    replaceFile(dir / "report.csv", saved);
    plug("1 2");
    const Result r = finishVornaflash(dir, station);  // it ends by itself
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("the report report.csv was replaced or removed while the run went on; no new module is taken up"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("The report cannot be written: no new module is taken up"), std::string::npos) << r.out;
    EXPECT_EQ(text(dir / "report.csv"), saved) << "the new file is not written to";
    EXPECT_EQ(r.out.find("VK000002: "), std::string::npos) << "the module plugged in after it is not taken up";
}

// Two stations on the same modules: a module one of them holds is the other's to take
// up once it is let go, never a failure.
TEST_F(Production, AModuleAnotherStationHoldsIsNoFailure) {
    plugFile = true;
    plug("");
    image(1024 * 1024);
    speed = "4";
    const pid_t one = startVornaflash(dir, {"station", "design.bin"}, environment());
    ASSERT_TRUE(waitForOutput("Station: "));
    std::filesystem::rename(dir / "out.txt", dir / "one.txt");
    const pid_t other = startVornaflash(dir, {"station", "design.bin"}, environment());
    ASSERT_TRUE(waitForOutput("Station: "));
    plug("1");
    const auto passes = [&](const std::string& output) { return output.find("VK000001: programmed and verified"); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((passes(text(dir / "one.txt")) == std::string::npos || passes(text(dir / "out.txt")) == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(one, SIGINT);
    ::kill(other, SIGINT);
    int raw = 0;
    ::waitpid(one, &raw, 0);
    const Result second = finishVornaflash(dir, other);
    const std::string first = text(dir / "one.txt");
    for (const std::string& output : {first, second.out}) {
        EXPECT_NE(passes(output), std::string::npos) << output;
        EXPECT_NE(output.find("Station ended: 1 passed, 0 failed, yield 100.0 %."), std::string::npos) << output;
        EXPECT_EQ(output.find("failed at open"), std::string::npos) << output;
    }
    EXPECT_NE((first + second.out).find("VK000001: held by another program; taken up once it is let go"),
              std::string::npos);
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
    // Units are counted: VK000002 failed when it was pulled out and passed when it came back.
    ASSERT_TRUE(waitForOutput("(3 passed, 0 failed, yield 100.0 %)"));
    plug("1 2 3 4");
    ASSERT_TRUE(waitForOutput("VK000004: Comparing and writing"));
    ::kill(station, SIGINT);
    const Result r = finishVornaflash(dir, station);

    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("Station ended: 3 passed, 0 failed, yield 100.0 %, 1 stopped."), std::string::npos) << r.out;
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
