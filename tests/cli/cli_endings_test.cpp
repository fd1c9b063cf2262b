// How vornaflash ends when it is told to, at any moment: SIGINT, SIGTERM, SIGHUP and
// SIGQUIT stop a run the way Ctrl-C does; a closed output pipe does not stop it;
// SIGKILL ends it at once. Whatever the way, the flash file holds exactly what the
// traced calls did (replayed on an emulated module of this process), no temporary
// file is left, and the next run keeps everything outside the image and ends verified. Output paths that are not regular files are written
// as they are or refused, never replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/run_vornaflash.h"
#include "tests/cli/trace_replay.h"
#include "tests/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
constexpr std::size_t kFlashSize = 16 * 1024 * 1024;
constexpr std::size_t kSectorSize = 65536;
constexpr std::size_t kPageSize = 256;
constexpr std::uint8_t kOld = 0x5A;
constexpr std::size_t kImageSize = 300000;  // five sectors: seconds of work at the hardware's pace
constexpr const char* kReadLength = "2M";
constexpr int kNoSignal = 0;  // the output pipe is closed instead

// One module, no faults, no trace, no pacing: a plain run.
const Strings kPlainWorld = {"VORNA_SIM_DEVICES=", "VORNA_SIM_FAULTS=", "VORNA_SIM_TRACE=", "VORNA_SIM_SPEED="};

struct Ending {
    const char* name;
    Strings arguments;
    const char* moment;  // the line after which the signal comes
    int signal;          // kNoSignal: the reader of standard output goes away
    const char* signalText;
};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class Endings : public InWorkFolder<::testing::TestWithParam<Ending>> {
protected:
    void SetUp() override {
        InWorkFolder::SetUp();
        writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOld));
        image.resize(kImageSize);
        for (std::size_t i = 0; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + i / 256 + 1);
        writeBytes(dir / "design.bin", image);
    }

    // Traced, at the hardware's own pace.
    void pacedEnvironment() const {
        setenv("VORNA_SIM_FLASH_DIR", (dir / "flash").c_str(), 1);
        setenv("VORNA_SIM_TRACE", (dir / "trace.txt").c_str(), 1);
        unsetenv("VORNA_SIM_DEVICES");
        unsetenv("VORNA_SIM_FAULTS");
        setenv("VORNA_SIM_SPEED", "1", 1);
    }

    // Starts vornaflash with its standard output into out.txt, or into a pipe whose
    // read end comes back in `pipeEnd`.
    pid_t start(const Strings& arguments, int* pipeEnd) {
        int ends[2] = {-1, -1};
        if (pipeEnd != nullptr && ::pipe(ends) != 0) return -1;
        const pid_t child = ::fork();
        if (child == 0) {
            if (::chdir(dir.c_str()) != 0) _exit(127);
            pacedEnvironment();
            const int out = pipeEnd ? ends[1] : ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            if (pipeEnd) ::close(ends[0]);
            std::vector<char*> argv = {const_cast<char*>(VORNAFLASH)};
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(VORNAFLASH, argv.data());
            _exit(127);
        }
        if (pipeEnd != nullptr) {
            ::close(ends[1]);
            *pipeEnd = ends[0];
        }
        return child;
    }

    // Waits until the run has printed `moment`, from out.txt or from the pipe.
    bool waitFor(const std::string& moment, int pipeEnd) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string seen;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pipeEnd >= 0) {
                char buffer[4096];
                const ssize_t n = ::read(pipeEnd, buffer, sizeof buffer);
                if (n <= 0) return false;
                seen.append(buffer, static_cast<std::size_t>(n));
            } else {
                seen = text(dir / "out.txt");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (seen.find(moment) != std::string::npos) return true;
        }
        return false;
    }

    Strings traceLines() const {
        std::ifstream in(dir / "trace.txt");
        Strings lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Each of the image's sectors holds its old content, or its first pages as the
    // run writes them (the image, then the old bytes it keeps after the image) and
    // erased bytes after them: an erase and the page programs that followed it, in
    // order. A run that saw its stop has written the kept bytes back: they hold their
    // old content whatever became of the image before them. Every other byte holds
    // its old content.
    std::string flashProblem(bool readOnly, bool keptWrittenBack) const {
        const Bytes flash = readBytes(dir / "flash" / "flash0.bin");
        if (flash.size() != kFlashSize) return "the flash file is not whole";
        const std::size_t end = (kImageSize + kSectorSize - 1) / kSectorSize * kSectorSize;
        if (keptWrittenBack && !std::all_of(flash.begin() + kImageSize, flash.begin() + end, [](std::uint8_t b) { return b == kOld; })) {
            return "the bytes kept after the image were not written back";
        }
        const std::size_t checked = keptWrittenBack ? kImageSize : end;
        int changedSectors = 0;
        for (std::size_t sector = 0; sector < end; sector += kSectorSize) {
            const auto first = flash.begin() + static_cast<long>(sector);
            const auto last = flash.begin() + static_cast<long>(std::min(sector + kSectorSize, checked));
            if (std::all_of(first, flash.begin() + static_cast<long>(sector + kSectorSize), [](std::uint8_t b) { return b == kOld; })) continue;
            ++changedSectors;
            const auto written = [&](std::size_t i) { return i < kImageSize ? image[i] : kOld; };
            std::size_t at = 0;
            while (sector + at < checked && at < kSectorSize && flash[sector + at] == written(sector + at)) ++at;
            if (at % kPageSize != 0 && sector + at != checked) return "a page was programmed only in part";
            if (!std::all_of(first + static_cast<long>(at), last, [](std::uint8_t b) { return b == 0xFF; })) {
                return "sector " + std::to_string(sector / kSectorSize) + " is neither old, nor erased and programmed";
            }
        }
        if (!std::all_of(flash.begin() + static_cast<long>(end), flash.end(), [](std::uint8_t b) { return b == kOld; })) {
            return "a byte outside the image's sectors changed";
        }
        if (readOnly && changedSectors > 0) return "a read changed the flash";
        if (!readOnly && changedSectors == 0) return "the flash file does not show the erase that was under way";
        return "";
    }

    // The journals of kept bytes the runs of this test left (the test process's own folder).
    static std::vector<std::filesystem::path> journals() {
        std::vector<std::filesystem::path> found;
        const std::filesystem::path folder = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "vornaflash" / "journal";
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) found.push_back(entry.path());
        return found;
    }

    std::vector<std::filesystem::path> temporaryFiles() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.path().filename().string().find(".tmp") != std::string::npos) found.push_back(entry.path());
        }
        return found;
    }

    Bytes image;
};

TEST_P(Endings, StopsSafelyAndLeavesWhatWasDone) {
    const Ending& e = GetParam();
    const bool reading = e.arguments.front() == "read";
    int pipeEnd = -1;
    const pid_t child = start(e.arguments, e.signal == kNoSignal ? &pipeEnd : nullptr);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(waitFor(e.moment, pipeEnd)) << "the run never reached \"" << e.moment << "\"";
    if (e.signal == kNoSignal) {
        ::close(pipeEnd);  // as `vornaflash ... | head -1` does
    } else {
        ::kill(child, e.signal);
    }
    int raw = 0;
    ::waitpid(child, &raw, 0);
    const std::string out = e.signal == kNoSignal ? "" : text(dir / "out.txt");
    const std::string err = text(dir / "err.txt");

    if (e.signal == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
    } else {
        // The wire: the control line low and chip select high, then the channel closed.
        const Strings lines = traceLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "FT_Close 0");
        // The last command of the last write sets the pins (a fast run gathers it with others).
        const std::string& write = lines[lines.size() - 2];
        ASSERT_EQ(write.substr(0, 11), "FT_Write 0 ") << write;
        const std::string pins = write.substr(write.size() - 6);
        ASSERT_EQ(pins.substr(0, 2), "80") << write;
        const int levels = std::stoi(pins.substr(2, 2), nullptr, 16);
        EXPECT_EQ(levels & 0x80, 0) << "control line low: " << pins;
        EXPECT_EQ(levels & 0x08, 0x08) << "chip select high: " << pins;
    }
    if (e.signal == kNoSignal) {
        // Nobody reads the output any more; the run goes on to its end all the same.
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
        EXPECT_EQ(WEXITSTATUS(raw), 0) << err;
    } else if (e.signal != SIGKILL) {
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
        // A signal that comes once the read-back is whole changes nothing of the verdict.
        const bool verdictFirst = WEXITSTATUS(raw) == 0 && out.find("Programming completed...") != std::string::npos;
        if (!verdictFirst) {
            EXPECT_EQ(WEXITSTATUS(raw), 128 + e.signal) << out << err;
            EXPECT_NE(err.find(std::string("interrupted by ") + e.signalText), std::string::npos) << err;
        }
        if (!reading && !verdictFirst) {
            EXPECT_NE(out.find("Stopped on request..."), std::string::npos) << out;
        }
        EXPECT_TRUE(journals().empty()) << "a stop writes the kept bytes back and reads them back\n" << out;
    }
    if (e.signal != kNoSignal) {
        EXPECT_EQ(flashProblem(reading, e.signal != SIGKILL), "");
    }
    EXPECT_EQ(temporaryFiles(), std::vector<std::filesystem::path>{});
    if (reading && e.signal != kNoSignal) {
        EXPECT_FALSE(std::filesystem::exists(dir / "copy.bin")) << "a stopped read writes no file";
    }

    // The flash holds exactly what the traced calls did. A kill may come while the
    // last call's changes are on their way to the files.
    const Strings trace = traceLines();
    const Bytes killed = readBytes(dir / "flash" / "flash0.bin");
    std::size_t done = trace.size();
    std::string problem;
    Bytes expected = replay::flashAfter(trace, done, dir / "replay", Bytes(kFlashSize, kOld), false, problem);
    EXPECT_EQ(problem, "");
    if (killed != expected && e.signal == SIGKILL && done > 0) {
        --done;
        expected = replay::flashAfter(trace, done, dir / "replay", Bytes(kFlashSize, kOld), false, problem);
    }
    EXPECT_EQ(firstDifference(killed, expected), "") << "after " << done << " of " << trace.size() << " traced calls";

    // The next run finds the flash as the last one left it (a command left whole on
    // the wire is carried out as it opens), keeps everything outside the image (the
    // bytes after it in its last sector too, from the journal when the run was killed
    // with them erased), and ends verified.
    const Bytes atNextOpen = replay::flashAfter(trace, done, dir / "replay", Bytes(kFlashSize, kOld), true, problem);
    const Result next = runVornaflash(dir, {"program", "design.bin", "--fast"}, kPlainWorld);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    Bytes wanted = atNextOpen;
    std::copy(image.begin(), image.end(), wanted.begin());
    std::fill(wanted.begin() + kImageSize, wanted.begin() + (kImageSize + kSectorSize - 1) / kSectorSize * kSectorSize, kOld);
    EXPECT_EQ(firstDifference(readBytes(dir / "flash" / "flash0.bin"), wanted), "");
    EXPECT_TRUE(journals().empty()) << "the journal goes once the kept bytes are back";
}

std::vector<Ending> endings() {
    struct Moment {
        const char* name;
        Strings arguments;
        const char* line;
    };
    const Moment moments[] = {
        {"erase", {"program", "design.bin"}, "Erasing flash sectors..."},
        {"program", {"program", "design.bin"}, "Programming flash..."},
        {"read_back", {"program", "design.bin"}, "Verifying image..."},
        {"fast_write", {"program", "design.bin", "--fast"}, "Comparing and writing flash sectors..."},
        {"fast_read_back", {"program", "design.bin", "--fast"}, "Verifying image..."},
        {"read", {"read", "copy.bin", "--length", kReadLength}, "Reading flash..."},
    };
    const struct {
        const char* name;
        int number;
        const char* text;
    } signals[] = {
        {"sigint", SIGINT, "SIGINT"},         {"sigterm", SIGTERM, "SIGTERM"}, {"sighup", SIGHUP, "SIGHUP"},
        {"sigquit", SIGQUIT, "SIGQUIT"},      {"closed_pipe", kNoSignal, ""}, {"sigkill", SIGKILL, "SIGKILL"},
    };
    std::vector<Ending> all;
    static std::vector<std::string> names;  // the cases keep pointers to their names
    names.reserve(std::size(moments) * std::size(signals));
    for (const Moment& m : moments) {
        for (const auto& signal : signals) names.push_back(std::string(signal.name) + "_in_" + m.name);
    }
    std::size_t next = 0;
    for (const Moment& m : moments) {
        for (const auto& signal : signals) all.push_back({names[next++].c_str(), m.arguments, m.line, signal.number, signal.text});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cli, Endings, ::testing::ValuesIn(endings()),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A run that finds the flash busy with an erase a killed run left behind waits for it
// with the host asleep between polls (answers waited for in one read each, the queue
// not asked over and over), and Ctrl-C ends the wait at once, the pins safe.
TEST(EarlierOperation, TheWaitSleepsBetweenPollsAndStopsOnRequest) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorna-wait-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "flash");
    writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOld));
    writeBytes(dir / "design.bin", Bytes(kImageSize, 0x11));
    // Every erase as slow as the datasheet allows, at the hardware's pace.
    const Strings paced = {"VORNA_SIM_DEVICES=", "VORNA_SIM_FAULTS=", "VORNA_SIM_SPEED=1", "VORNA_SIM_TIMING=max",
                           "VORNA_SIM_TRACE=" + (dir / "trace.txt").string()};
    const auto waitFor = [&](const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text(dir / "out.txt").find(line) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    const pid_t killed = startVornaflash(dir, {"program", "design.bin"}, paced);
    ASSERT_TRUE(waitFor("Erasing flash sectors..."));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);

    std::filesystem::remove(dir / "trace.txt");
    const pid_t waiting = startVornaflash(dir, {"program", "design.bin"}, paced);
    ASSERT_TRUE(waitFor("The flash is still busy with an operation started before this run"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // some polls
    ::kill(waiting, SIGINT);
    const Result r = finishVornaflash(dir, waiting);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("The wait for the flash was stopped: nothing was erased or written..."), std::string::npos)
        << r.out;
    std::ifstream in(dir / "trace.txt");
    Strings lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "FT_Close 0");
    const std::string& write = lines[lines.size() - 2];
    ASSERT_EQ(write.substr(write.size() - 6, 2), "80") << write;
    const int levels = std::stoi(write.substr(write.size() - 4, 2), nullptr, 16);
    EXPECT_EQ(levels & 0x88, 0x08) << "control line low, chip select high: " << write;
    const auto asked = std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& line) { return line.rfind("FT_GetQueueStatus", 0) == 0; });
    const auto waited = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& line) { return line.rfind("FT_SetTimeouts 0 1000 ", 0) == 0; });
    EXPECT_GE(waited, 5) << "polls, each answer waited for in one read";
    EXPECT_LT(asked, 20) << "the queue is not asked over and over";
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Output paths as a user or a script may give them: a stream is written as it is, a
// link leads to the file replaced, and what no output may be is refused before the
// module is touched. Device nodes need root (as CI runs); without it they are skipped.
class OutputPaths : public InWorkFolder<> {
protected:
    void SetUp() override {
        InWorkFolder::SetUp();
        Bytes flash(kFlashSize, 0xFF);
        for (std::size_t i = 0; i < kContent; ++i) flash[i] = static_cast<std::uint8_t>(i * 7 + 3);
        writeBytes(dir / "flash" / "flash0.bin", flash);
        content.assign(flash.begin(), flash.begin() + kContent);
    }

    int run(const Strings& arguments, std::string* err = nullptr) {
        const Result result = runVornaflash(dir, arguments, kPlainWorld);
        if (err != nullptr) *err = result.err;
        return result.status;
    }

    mode_t typeOf(const std::filesystem::path& path) const {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
    }

    bool noTemporaryFiles() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.path().filename().string().find(".tmp") != std::string::npos) return false;
        }
        return true;
    }

    static constexpr std::size_t kContent = 4096;
    const Strings readFourK = {"--length", "4K"};
    Bytes content;
};

TEST_F(OutputPaths, DeviceNodesAreWrittenOrRefusedNeverReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    const std::filesystem::path null = dir / "null", block = dir / "block";
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);   // as /dev/null
    ASSERT_EQ(::mknod(block.c_str(), S_IFBLK | 0600, ::makedev(7, 250)), 0);  // a loop device's numbers
    EXPECT_EQ(run({"read", "null", "--length", "4K"}), 0);
    EXPECT_EQ(typeOf(null), S_IFCHR) << "still a device, not a file";
    std::string err;
    EXPECT_EQ(run({"read", "block", "--length", "4K"}, &err), 3);
    EXPECT_NE(err.find("it is a block device"), std::string::npos) << err;
    EXPECT_EQ(typeOf(block), S_IFBLK);
    // The read-back dump of a verify goes the same way.
    writeBytes(dir / "image.bin", content);
    EXPECT_EQ(run({"verify", "image.bin", "--dump", "null"}), 0);
    EXPECT_EQ(typeOf(null), S_IFCHR);
    EXPECT_EQ(run({"verify", "image.bin", "--dump", "block"}, &err), 3);
    EXPECT_NE(err.find("nothing was touched"), std::string::npos) << err;
    EXPECT_TRUE(noTemporaryFiles());
}

TEST_F(OutputPaths, AFifoIsWrittenToItsReaderAndNeverWaitedForWithoutOne) {
    const std::filesystem::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string err;
    EXPECT_EQ(run({"read", "fifo", "--length", "4K"}, &err), 3) << "no reader: refused, not waited for";
    EXPECT_NE(err.find("cannot write fifo"), std::string::npos) << err;
    Bytes received;
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);  // blocks until the writer opens
        received.assign(std::istreambuf_iterator<char>(in), {});
    });
    // The reader must be waiting before the write comes: try until it is.
    int status = -1;
    for (int attempt = 0; attempt < 50 && status != 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = run({"read", "fifo", "--length", "4K"});
    }
    EXPECT_EQ(status, 0);
    if (status != 0) ::close(::open(fifo.c_str(), O_WRONLY));  // lets the reader go
    reader.join();
    EXPECT_EQ(received, content);
    EXPECT_EQ(typeOf(fifo), S_IFIFO);
    // As an image, a FIFO is refused at once, whether or not anyone writes to it.
    EXPECT_EQ(run({"info", "fifo"}, &err), 3);
    EXPECT_NE(err.find("is not a regular file"), std::string::npos) << err;
    EXPECT_TRUE(noTemporaryFiles());
}

// An output that cannot take the bytes is no success: a FIFO nobody reads is refused
// before the flash is read or erased, and a read-back a device cannot take (/dev/full)
// ends the run non-zero, saying the flash holds what was verified. As root, a fault
// that replaced a device would take the machine's: root gets a node of its own.
TEST_F(OutputPaths, AnOutputThatCannotBeWrittenIsNoSuccess) {
    std::string full = "/dev/full";
    if (::geteuid() == 0) {
        full = (dir / "full").string();
        ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);  // as /dev/full
    }
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "socket").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    writeBytes(dir / "image.bin", content);
    Bytes other(kContent, 0x5A);
    writeBytes(dir / "other.bin", other);
    const Bytes flashBefore = readBytes(dir / "flash" / "flash0.bin");
    const struct {
        Strings arguments;
        const char* errHas;
        bool flashRead;
    } cases[] = {
        {{"read", "fifo", "--length", "4K"}, "cannot write fifo: it is a FIFO that nobody reads", false},
        {{"read", "socket", "--length", "4K"}, "cannot write socket: it is a socket", false},
        {{"verify", "image.bin", "--dump", "fifo"}, "cannot write --dump fifo", false},
        {{"program", "other.bin", "--fast", "--dump", "fifo"}, "cannot write --dump fifo", false},
        {{"verify", "image.bin", "--dump", full}, "the read-back was not saved", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
        const Result r = runVornaflash(dir, c.arguments, kPlainWorld);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Reading flash") != std::string::npos || r.out.find("Verifying") != std::string::npos,
                  c.flashRead)
            << r.out;
        EXPECT_EQ(readBytes(dir / "flash" / "flash0.bin"), flashBefore);
    }
    const Result r = runVornaflash(dir, {"program", "other.bin", "--fast", "--dump", full}, kPlainWorld);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("the flash holds what was verified, but the read-back was not saved"), std::string::npos)
        << r.err;
    EXPECT_TRUE(std::equal(other.begin(), other.end(), readBytes(dir / "flash" / "flash0.bin").begin()));
    EXPECT_EQ(typeOf(full), S_IFCHR) << "still a device, not a file";
    EXPECT_TRUE(noTemporaryFiles());
    ::close(listener);
}

// A FIFO whose reader stalls holds the write up, but never past a stop: Ctrl-C ends
// the run as a stop, saying the output was not written.
TEST_F(OutputPaths, AStopEndsTheWaitForAStalledReader) {
    constexpr std::size_t kMiB = 1 << 20;  // far more than a pipe holds
    constexpr int kPipeHolds = 65536;
    const std::filesystem::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Bytes flash = readBytes(dir / "flash" / "flash0.bin");
    writeBytes(dir / "image.bin", Bytes(flash.begin(), flash.begin() + kMiB));
    const struct {
        Strings arguments;
        const char* errHas;
    } cases[] = {
        {{"read", "fifo", "--length", "1M"}, "cannot write fifo: stopped on request"},
        {{"verify", "image.bin", "--dump", "fifo"}, "the read-back was not saved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // opens, never reads
        ASSERT_GE(reader, 0);
        const pid_t child = startVornaflash(dir, c.arguments, kPlainWorld);
        int held = 0;
        for (int poll = 0; poll < 6000 && held < kPipeHolds; ++poll) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::ioctl(reader, FIONREAD, &held);
        }
        EXPECT_GE(held, kPipeHolds) << "the writer waits on a full pipe";
        ::kill(child, SIGINT);
        const Result r = finishVornaflash(dir, child);
        ::close(reader);
        EXPECT_EQ(r.status, 130) << r.out << r.err;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("interrupted by SIGINT"), std::string::npos) << r.err;
    }
    EXPECT_EQ(typeOf(fifo), S_IFIFO);
    EXPECT_TRUE(noTemporaryFiles());
}

TEST_F(OutputPaths, ALinkLeadsToTheFileReplacedAndStaysALink) {
    writeBytes(dir / "target.bin", Bytes(10, 0x11));
    std::filesystem::create_symlink("target.bin", dir / "link.bin");
    std::filesystem::create_symlink("nowhere.bin", dir / "broken.bin");
    EXPECT_EQ(run({"read", "link.bin", "--length", "4K"}), 0);
    EXPECT_EQ(typeOf(dir / "link.bin"), S_IFLNK);
    EXPECT_EQ(readBytes(dir / "target.bin"), content);
    std::string err;
    EXPECT_EQ(run({"read", "broken.bin", "--length", "4K"}, &err), 3);
    EXPECT_NE(err.find("a link to a file that does not exist"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.bin"));
    EXPECT_TRUE(noTemporaryFiles());
}

}  // namespace
