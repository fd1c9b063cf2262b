// vornaflash end to end: the real program against the emulated module.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <iterator>
#include <sstream>
#include <vector>

#include "tests/cli/run_vornaflash.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// 16 MiB is 0x1000000 bytes, so the last address is 0xffffff. Tests that fill a flash file
// beforehand use this size and expect the file to keep it.
constexpr std::size_t kFlashSize = 16 * 1024 * 1024;

// Fixture for every test here. A test sets the fields, then calls run(), which reads them anew on
// each call, so a change takes effect from the next run on. Each run is a process of its own: what
// carries over from one to the next is what lies under dir, above all the flash files.
class Cli : public InWorkFolder<> {
protected:
    // The emulator's settings; an empty one is unset.
    std::vector<std::string> environment() const {
        std::vector<std::string> variables;
        // All four variables are handed over on each run, also those without a value, which then
        // read "NAME=".
        const auto set = [&variables](const char* name, const std::string& value) {
            variables.push_back(std::string(name) + "=" + value);
        };
        set("VORNA_SIM_DEVICES", devices);
        set("VORNA_SIM_FAULTS", faults);
        set("VORNA_SIM_SERIAL_DRIVER", serialDriver);
        set("VORNA_SIM_FLASH_PART", flashPart);
        return variables;
    }

    // The arguments as words, the way a shell splits a line without quotes.
    Result run(const std::string& arguments) {
        // Runs of blanks count as one separator and an empty line gives no words at all, which is
        // how the no_command case starts the program without arguments. A file name with a space
        // in it cannot be passed this way.
        std::istringstream words(arguments);
        std::vector<std::string> split{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        return runVornaflash(dir, split, environment());
    }

    // Writes a test image and returns the same bytes for comparison. The pattern moves on by one
    // with every 256 bytes: byte 0 is 0, byte 1 is 13, byte 256 is 13 * 256 + 1 = 3329, which is 1
    // modulo 256. So data that lands 256 bytes off, or a page written twice, does not match.
    Bytes image(const std::string& name, std::size_t size) const {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
        // The stream is a temporary that closes at the end of this statement, so the whole file is
        // on disk before a run reads it.
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        return bytes;
    }

    // The index counts channels, not modules. A module has two, A and B, and its flash is kept
    // under channel A, so module 1 is flash2.bin and module 3 is flash6.bin. Tests read an empty
    // result as proof that the channel was never opened, unless they wrote the file themselves.
    Bytes flash(int index) const {
        const std::string content = text(dir / "flash" / ("flash" + std::to_string(index) + ".bin"));
        return Bytes(content.begin(), content.end());
    }

    // The size is compared first because std::equal would otherwise read past the end of a shorter
    // flash. An empty flash therefore never starts with a non-empty image.
    static bool startsWith(const Bytes& whole, const Bytes& part) {
        return whole.size() >= part.size() && std::equal(part.begin(), part.end(), whole.begin());
    }

    // What is to go wrong, such as "flash:flip@4000" or "flash:protect".
    std::string faults;
    // One description per channel, separated by semicolons, so a module takes two entries. Left
    // empty, the emulator lists a single module with two channels.
    std::string devices;
    // "bound" stands for the kernel's driver holding the channels.
    std::string serialDriver;
    std::string flashPart;  // the emulated flash part; empty: the N25Q128A
};

// The steps build on each other: verify and read work on the flash that the program run left
// behind. At 100000 bytes the image reaches past the first 64 KiB sector into the second.
TEST_F(Cli, ProgramThenVerifyThenRead) {
    const Bytes data = image("design.bin", 100000);
    Result r = run("program design.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Programming completed...\n"), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "plain lines when not on a terminal";
    EXPECT_NE(r.out.find("erase: 100.0%"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_TRUE(startsWith(flash(0), data));

    r = run("verify design.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Erasing"), std::string::npos) << "verify neither erases nor writes";

    // One number is hexadecimal and the other decimal, so both notations are covered: 0x100 is 256
    // bytes, and the dump must equal image bytes 1000 to 1255.
    r = run("read dump.bin --length 0x100 --offset 1000");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text(dir / "dump.bin"), std::string(data.begin() + 1000, data.begin() + 1256));
}

// The fast run comes second on purpose. It finds the image already in place, and 100000 bytes
// touch two sectors of 65536, hence the "2" expected in its report.
TEST_F(Cli, FastProgramWritesTheSameContent) {
    const Bytes data = image("design.bin", 100000);
    Result r = run("program design.bin");
    ASSERT_EQ(r.status, 0) << r.err;
    // Kept from the plain run, so that the whole flash is compared afterwards and not just the
    // part the image covers.
    const Bytes plain = flash(0);
    r = run("program design.bin --fast");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Sectors: 2 already held the image"), std::string::npos) << r.out;
    EXPECT_EQ(flash(0), plain);
    EXPECT_EQ(run("verify design.bin --fast").status, 2) << "--fast is for program only";
}

// The flipped byte must lie inside the 5000-byte image for the comparison to meet it. The fault
// counts in decimal and the message in hexadecimal: 4000 is 0xfa0.
TEST_F(Cli, FlippedByteExitsOne) {
    image("design.bin", 5000);
    faults = "flash:flip@4000";
    const Result r = run("program design.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Programming failed...\nFirst difference at address 0xfa0"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("differs"), std::string::npos);
}

// One command line and how it must end. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct ExitCase {
    const char* name;
    std::string devices;
    std::string arguments;
    int status;
    // Text that standard error must contain. An empty string is found in any output, so it asks
    // for nothing.
    const char* stderrHas;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExitCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

class CliExit : public Cli, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(CliExit, StatusAndMessage) {
    // Written for every case, so a case that names design.bin fails for its own reason and not for
    // want of the file.
    image("design.bin", 1000);
    devices = GetParam().devices;
    const Result r = run(GetParam().arguments);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().stderrHas), std::string::npos) << r.err;
    if (GetParam().status == 2) {
        EXPECT_EQ(r.out, "") << "a usage error goes to standard error alone";
    }
    if (GetParam().status != 0) {
        EXPECT_TRUE(flash(0).empty()) << "the flash was never opened";
    }
}

// Status 2 stands for a command line that is wrong in itself, 3 for a sound one whose file or
// module is not there. Reading 16 bytes at 0x1fffff8 would end at 0x2000008, 8 bytes past 32 MiB,
// the largest part in the tests' table, so it is refused as a usage error without asking a module.
// Positions count from 0, so with the single default module "--module 1" names none.
INSTANTIATE_TEST_SUITE_P(
    Run, CliExit,
    ::testing::Values(
        ExitCase{"no_module", "Other device", "program design.bin", 3, "nothing was programmed"},
        ExitCase{"missing_file", "", "program missing.bin", 3, "missing.bin"},
        ExitCase{"no_command", "", "", 2, "no command"},
        ExitCase{"unknown_command", "", "flash design.bin", 2, "unknown command 'flash'"},
        ExitCase{"program_without_image", "", "program", 2, "needs a file"},
        ExitCase{"read_without_length", "", "read out.bin", 2, "--length"},
        ExitCase{"read_past_the_largest_flash", "", "read out.bin --length 16 --offset 0x1fffff8", 2, "inside"},
        ExitCase{"unknown_option", "", "program design.bin --speed 9", 2, "unknown option '--speed'"},
        ExitCase{"option_the_parser_would_drop", "", "program design.bin --.offset=1M", 2, "unknown option '--.offset=1M'"},
        ExitCase{"option_without_its_value", "", "program design.bin --module", 2, "'module' requires a value"},
        ExitCase{"bad_number", "", "read out.bin --length 12Q", 2, "--length takes a number"},
        ExitCase{"module_not_listed", "", "program design.bin --module 1", 3, "nothing was programmed"},
        ExitCase{"help", "", "--help", 0, ""}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// The kernel's serial driver holds the channels, so D2XX lists them without a name:
// not "no module", but what is likely and how to get past it, with a status of its own.
TEST_F(Cli, ChannelsThatCannotBeReadAreToldApartFromNoModule) {
    image("design.bin", 1000);
    serialDriver = "bound";
    // Each command has to find a module first, so all three must end the same way. The two
    // channels in the message are those of the one default module.
    for (const char* command : {"list", "info", "program design.bin"}) {
        SCOPED_TRACE(command);
        const Result r = run(command);
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        EXPECT_NE(r.err.find("no module found, but 2 FTDI channels are listed that cannot be read: another program "
                             "has them open, or the kernel's serial driver holds them"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("sudo rmmod ftdi_sio"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(flash(0).empty()) << "the flash was never opened";
}

TEST_F(Cli, HelpDocumentsEveryCommandAndStatus) {
    const Result r = run("--help");
    for (const char* word : {"list", "program IMAGE", "verify IMAGE", "read OUT", "info", "--module",
                             "--length", "--offset", "--version", "130"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    const std::string version = run("--version").out;
    // Takes the first line with its newline. Were there no newline, npos + 1 wraps to 0 and the
    // empty string fails the comparison instead of throwing.
    EXPECT_EQ(version.substr(0, version.find('\n') + 1), "vornaflash 1.0.0\n");
    EXPECT_NE(version.find("D2XX library: "), std::string::npos) << version;
}

// Four channels make two modules: channels 0 and 1 are module 0, channels 2 and 3 are module 1.
// Programming module 1 must therefore show up in flash 2 and leave flash 0 without a file.
TEST_F(Cli, SecondModuleIsProgrammedAndTheFirstUntouched) {
    devices = "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B;"
              "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B";
    const Result listed = run("list");
    // The list shows the module's name without the channel letter that ends the description.
    EXPECT_NE(listed.out.find("       1           2  VK000002A         Vorna Kintex 7 FPGA Module\n"), std::string::npos)
        << listed.out;
    const Bytes data = image("design.bin", 70000);
    const Result r = run("program design.bin --module 1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(startsWith(flash(2), data));
    EXPECT_TRUE(flash(0).empty()) << "the first module was never opened";
}

// Each part the table has, as the emulator models it: named by info, its whole
// protection refused before anything is erased and lifted, then programmed plain
// and fast.
TEST_F(Cli, EveryPartIsNamedProgrammedAndItsProtectionRefused) {
    // The first two rows share the ID 20 ba 18 yet must be shown under different names, so those
    // three bytes alone cannot decide the part.
    const struct {
        const char* model;
        const char* shown;
        const char* whole;  // the whole flash's range as info and the refusal show it
    } parts[] = {{"N25Q128A", "Micron N25Q128A, 16 MiB (ID 20 ba 18)", "256 of 256 sectors, 0x000000-0xffffff"},
                 {"MT25QL128", "Micron MT25QL128, 16 MiB (ID 20 ba 18)", "256 of 256 sectors, 0x000000-0xffffff"},
                 {"MT25QL256", "Micron MT25QL256, 32 MiB (ID 20 ba 19)", "512 of 512 sectors, 0x000000-0x1ffffff"},
                 {"W25Q128JV", "Winbond W25Q128JV, 16 MiB (ID ef 40 18)", "256 of 256 sectors, 0x000000-0xffffff"},
                 {"W25Q128JV-M", "Winbond W25Q128JV-M, 16 MiB (ID ef 70 18)", "256 of 256 sectors, 0x000000-0xffffff"},
                 {"MX25L12835F", "Macronix MX25L12835F, 16 MiB (ID c2 20 18)", "256 of 256 sectors, 0x000000-0xffffff"},
                 {"S25FL128S", "Infineon S25FL128S, 16 MiB (ID 01 20 18)", "256 of 256 sectors, 0x000000-0xffffff"},
                 {"W25Q256JV", "Winbond W25Q256JV, 32 MiB (ID ef 40 19)", "512 of 512 sectors, 0x000000-0x1ffffff"}};
    const Bytes data = image("design.bin", 70000);  // into the second sector
    for (const auto& part : parts) {
        SCOPED_TRACE(part.model);
        flashPart = part.model;
        // Each part starts on an empty folder. Otherwise the image written for the part before it
        // would still be there, and the check that a refused run wrote nothing would fail.
        std::filesystem::remove_all(dir / "flash");
        std::filesystem::create_directories(dir / "flash");
        Result r = run("info");
        EXPECT_NE(r.out.find(part.shown), std::string::npos) << r.out;
        // Protection set here must outlast the process, since the next two runs are expected to
        // see it. The test stops if it cannot be set, as the refusal below would then mean
        // nothing.
        ASSERT_EQ(run("protect").status, 0);
        r = run("info");
        EXPECT_NE(r.out.find(std::string("protected: ") + part.whole + " (the whole flash)"), std::string::npos)
            << r.out;
        r = run("program design.bin --fast");
        EXPECT_EQ(r.status, 3);
        // Cuts "256 of 256 sectors, 0x000000-0xffffff" down to "0x000000-0xffffff", the form the
        // refusal uses.
        const std::string range = std::string(part.whole).substr(std::string(part.whole).find("0x"));
        EXPECT_NE(r.out.find("The flash is write-protected at " + range), std::string::npos) << r.out;
        EXPECT_FALSE(startsWith(flash(0), data));
        r = run("unprotect");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(run("info").out.find("protected: nothing"), std::string::npos);
        // The plain run writes the image and the fast run then meets a flash that already holds
        // it, so both must succeed from different starting points.
        for (const char* mode : {"", " --fast"}) {
            r = run(std::string("program design.bin") + mode);
            EXPECT_EQ(r.status, 0) << mode << r.out << r.err;
            EXPECT_TRUE(startsWith(flash(0), data)) << mode;
        }
        // Its last bytes, read with the part's own commands.
        const std::size_t size = flash(0).size();
        // A flash of the same size, blank but for its last 16 bytes. On a 32 MiB part these start
        // at 0x1fffff0, beyond the 0xffffff that a three-byte address can reach, so a read that
        // dropped the upper address bits would return 0xff instead of 0x42.
        std::filesystem::remove(dir / "flash" / "flash0.bin");
        std::ofstream(dir / "flash" / "flash0.bin", std::ios::binary)
            << std::string(size - 16, '\xff') << std::string(16, '\x42');
        r = run("read tail.bin --offset " + std::to_string(size - 16) + " --length 16");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(text(dir / "tail.bin"), std::string(16, '\x42'));
    }
}

TEST_F(Cli, AFlashOfAnUnknownPartIsRefusedUnlessTakenForAKnownOne) {
    flashPart = "id:0120184d0280";  // an S25FL128S of a model byte neither of its rows has
    const Bytes data = image("design.bin", 1000);
    // Filled with 0x5a because an erased flash reads 0xff: even a single erased sector would show
    // in the comparison below.
    std::ofstream(dir / "flash" / "flash0.bin", std::ios::binary) << std::string(kFlashSize, '\x5a');
    Result r = run("program design.bin");
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("The flash answers ID 01 20 18 4d 02 80, a part this tool does not know"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("--force-part NAME"), std::string::npos) << r.err;
    EXPECT_EQ(flash(0), Bytes(kFlashSize, 0x5a)) << "nothing was erased";
    EXPECT_EQ(run("protect").status, 3) << "its protection bits are unknown";

    // The name is given in lower case on purpose: it must match whatever the case.
    r = run("program design.bin --force-part n25q128a");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The flash answers ID 01 20 18 4d 02 80; it is taken for a N25Q128A, as asked..."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(startsWith(flash(0), data));
    // This name is not among those the option takes, so it is a usage error with status 2, unlike
    // the status 3 for a flash that is not recognised.
    r = run("program design.bin --force-part S25FL256S");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--force-part takes one of: N25Q128A, MT25QL128, W25Q128JV"), std::string::npos) << r.err;
}

// With all four block protect bits set the range is the whole flash: 256 sectors of 64 KiB are 16
// MiB, ending at 0xffffff.
TEST_F(Cli, InfoSpellsOutTheProtection) {
    faults = "flash:protect";
    const Result r = run("info");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Micron N25Q128A, 16 MiB (ID 20 ba 18)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BP3-BP0  1111"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("protected: 256 of 256 sectors, 0x000000-0xffffff (the whole flash)"),
              std::string::npos)
        << r.out;
}

TEST_F(Cli, ProgressIsOneLiveLinePerPhaseOnATerminal) {
    image("design.bin", 70000);
    int terminal = -1;
    // The child gets a pseudo-terminal as its standard input, output and error, so the program
    // takes the path for a live display. The run helpers send output to files and cannot show
    // this.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    // The child is a copy of the test process and must not return into GoogleTest. _exit ends it
    // without running the parent's exit handlers or flushing its copied buffers a second time; 127
    // is the shell's status for a command that could not be run.
    if (child == 0) {
        if (::chdir(dir.c_str()) != 0) _exit(127);
        // The fixture's fields are not passed on here, so the flash folder is set by hand.
        setenv("VORNA_SIM_FLASH_DIR", (dir / "flash").c_str(), 1);
        execl(VORNAFLASH, VORNAFLASH, "program", "design.bin", nullptr);
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    // Read to the end before waiting: a child that fills the terminal's buffer would block, and
    // waitpid would then never return. On Linux the read fails with EIO once the child's side is
    // closed, which ends the loop just as a 0 would.
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, n);
    int raw = 0;
    waitpid(child, &raw, 0);
    ::close(terminal);
    EXPECT_EQ(WEXITSTATUS(raw), 0) << screen;
    // The carriage return in front of each phase is what redraws the line in place. The first test
    // demands that it be absent from output that goes to a file.
    for (const char* phase : {"\rerase ", "\rprogram ", "\rverify "}) {
        EXPECT_NE(screen.find(phase), std::string::npos) << phase;
    }
    EXPECT_NE(screen.find("100.0%"), std::string::npos);
    EXPECT_NE(screen.find("MiB/s"), std::string::npos);
    EXPECT_NE(screen.find("Programming completed..."), std::string::npos);
}

// The image covers five sectors (300000 / 65536 is about 4.6), which leaves time to interrupt the
// erase at real speed.
TEST_F(Cli, CtrlCStopsAtASafePoint) {
    image("design.bin", 300000);
    const std::string trace = (dir / "trace.txt").string();
    // At the hardware's own pace, so the run is still erasing when the signal comes.
    std::vector<std::string> settings = environment();
    settings.insert(settings.end(), {"VORNA_SIM_SPEED=1", "VORNA_SIM_TRACE=" + trace});
    const pid_t child = startVornaflash(dir, {"program", "design.bin"}, settings);
    ASSERT_GE(child, 0);
    // Wait until the erase has begun, then interrupt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the output file, as the program runs alongside the test. The deadline keeps a run that
    // never starts to erase from hanging the test.
    while (text(dir / "out.txt").find("Erasing") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGINT);
    int raw = 0;
    // The files are read only after the child has ended, so output and trace are complete.
    waitpid(child, &raw, 0);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(WEXITSTATUS(raw), 130);
    EXPECT_NE(text(dir / "out.txt").find("Stopped on request..."), std::string::npos);
    EXPECT_NE(text(dir / "err.txt").find("interrupted"), std::string::npos);
    // The control line goes low, then the channel closes.
    std::ifstream in(trace);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Guards the accesses to the last two lines below.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "FT_Close 0");
    // The prefix is 13 characters long and the next two hexadecimal digits are the pin levels. A
    // line starting "FT_Write 0 8008" gives 0x08, whose bit 7 is clear, and passes; "FT_Write 0
    // 8088" would fail.
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 13), "FT_Write 0 80");
    const int levels = std::stoi(lines[lines.size() - 2].substr(13, 2), nullptr, 16);
    EXPECT_EQ(levels & 0x80, 0) << "control line low";
    // The signal came during the erase, so the next phase must not have begun.
    EXPECT_EQ(text(dir / "out.txt").find("Programming flash..."), std::string::npos);
}

// Several modules at once: four programmed together, plain and fast, each flash
// holding the image and nothing else changed, every line naming its module, and a
// summary table at the end.
constexpr const char* kFourModules =
    "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B;Vorna Kintex 7 FPGA Module A;"
    "Vorna Kintex 7 FPGA Module B;Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B;"
    "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B";

TEST_F(Cli, ProgramAllProgramsEveryModuleAtOnce) {
    devices = kFourModules;
    const Bytes data = image("design.bin", 70000);
    for (const char* mode : {"", " --fast"}) {
        SCOPED_TRACE(mode);
        for (int module = 0; module < 4; ++module) {
            // Refilled for each mode, so the fast run cannot profit from what the plain run wrote.
            // Only the even channels, the A side of each module, get a file.
            std::ofstream(dir / "flash" / ("flash" + std::to_string(2 * module) + ".bin"), std::ios::binary)
                << std::string(kFlashSize, '\x5a');
        }
        const Result r = run(std::string("program design.bin --all") + mode);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (int module = 0; module < 4; ++module) {
            const Bytes content = flash(2 * module);
            ASSERT_EQ(content.size(), kFlashSize);
            EXPECT_TRUE(startsWith(content, data)) << module;
            // The image ends at byte 70000, inside the second sector, which runs to 131071. The
            // 61072 bytes after it share a sector with image data and must still come out
            // unchanged.
            EXPECT_TRUE(std::all_of(content.begin() + data.size(), content.end(), [](std::uint8_t b) { return b == 0x5a; }))
                << module;
            // Positions count from 0 but serial numbers from 1: module 0 is VK000001.
            const std::string serial = "VK00000" + std::to_string(module + 1);
            EXPECT_NE(r.out.find(serial + ": Programming completed..."), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(serial + "     programmed and verified"), std::string::npos) << r.out;
            EXPECT_TRUE(flash(2 * module + 1).empty()) << "channel B is never opened";
        }
        EXPECT_NE(r.out.find("module       result"), std::string::npos) << r.out;
    }
}

// A module that fails (here a flash of a part the tool does not know) stops neither
// the others nor their checks; the exit status is the failed module's.
TEST_F(Cli, OneModuleFailingLeavesTheOthersToFinish) {
    devices = kFourModules;
    // One entry per module here, not per channel: the second belongs to module 1, whose flash is
    // number 2.
    flashPart = "N25Q128A;id:123456;N25Q128A;N25Q128A";
    const Bytes data = image("design.bin", 70000);
    // Module 2 is left out, so flash 4 must stay without a file while 0, 2 and 6 are used.
    const Result r = run("program design.bin --module 0,1,3");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(startsWith(flash(0), data));
    EXPECT_TRUE(startsWith(flash(6), data));
    EXPECT_FALSE(startsWith(flash(2), data));
    EXPECT_TRUE(flash(4).empty()) << "a module not named is never opened";
    EXPECT_NE(r.out.find("VK000002: The flash answers ID 12 34 56, a part this tool does not know"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("VK000002     failed at flash identification"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("VK000004     programmed and verified"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("vornaflash: VK000002: the flash is a part vornaflash does not know"), std::string::npos)
        << r.err;
}

TEST_F(Cli, AListOfModulesIsCheckedBeforeAnythingIsOpened) {
    devices = kFourModules;
    image("design.bin", 1000);
    // Status 2 is for lists that are malformed or contradict another option, 3 for well-formed
    // ones that name a module not present: four modules have positions 0 to 3, so 7 is not listed.
    // Position 0 exists in that case, yet it must not be opened either.
    const struct {
        const char* arguments;
        int status;
        const char* stderrHas;
    } cases[] = {
        {"program design.bin --all --module 1", 2, "--all, --module and --serial choose the same thing"},
        {"program design.bin --module 0,2 --dump d.bin", 2, "--dump names one file"},
        {"program design.bin --module 0,,2", 2, "--module takes positions"},
        {"program design.bin --module 1,1", 2, "a module is named twice"},
        {"program design.bin --module 0,7", 3, "no module is listed at position 7"},
        {"program design.bin --serial VK000001,VK000009", 3, "no module with serial VK000009"},
        {"verify design.bin --module 0,1", 2, "--module takes a position"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const Result r = run(c.arguments);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
        // No case may create a flash file, so the cases do not depend on their order.
        for (int channel = 0; channel < 8; ++channel) EXPECT_TRUE(flash(channel).empty()) << channel;
    }
}

// Ctrl-C stops every module of a run at once, each at a safe point as a single run
// stops, and the summary and the report say so.
TEST_F(Cli, CtrlCStopsEveryModuleAtASafePoint) {
    devices = kFourModules;
    image("design.bin", 300000);
    // Taken after devices is set, since environment() copies the fields as they are now.
    std::vector<std::string> settings = environment();
    settings.push_back("VORNA_SIM_SPEED=1");
    const pid_t child = startVornaflash(dir, {"program", "design.bin", "--all", "--report", "report.csv"}, settings);
    ASSERT_GE(child, 0);
    // True once every module has reported its erase. Interrupting on the first report alone could
    // catch another module before it had started, and the checks below expect the same ending from
    // all four.
    const auto erasing = [this] {
        const std::string out = text(dir / "out.txt");
        for (int module = 1; module <= 4; ++module) {
            if (out.find("VK00000" + std::to_string(module) + ": Erasing") == std::string::npos) return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!erasing() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGINT);
    int raw = 0;
    waitpid(child, &raw, 0);
    EXPECT_EQ(WEXITSTATUS(raw), 130);
    const std::string out = text(dir / "out.txt");
    for (int module = 1; module <= 4; ++module) {
        const std::string serial = "VK00000" + std::to_string(module);
        EXPECT_NE(out.find(serial + ": Stopped on request..."), std::string::npos) << out;
        EXPECT_NE(out.find(serial + "     stopped"), std::string::npos) << out;
        EXPECT_EQ(out.find(serial + ": Programming flash..."), std::string::npos) << out;
        // The commas on both sides tie the match to a whole field of the record, followed by the
        // image's name.
        EXPECT_NE(text(dir / "report.csv").find("," + serial + ",design.bin,"), std::string::npos);
    }
    const std::string report = text(dir / "report.csv");
    // Four modules and the header make five lines, so a stopped module still gets its record, and
    // only one.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 5) << "the header and a record per module";
    EXPECT_EQ(report.find("programmed and verified"), std::string::npos) << report;
}

}  // namespace
