// Programs and verifies an image the size of an XC7K325T bitstream through the
// emulated module, the way the window does, and prints what it cost.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/vornaconfig.h"

namespace {

constexpr std::uint32_t kBitstreamSize = 11443612;  // XC7K325T
// The FT2232H's fastest SPI clock.
constexpr double kFastestSpiHz = 30e6;
const char kFlashrom[] = "/usr/sbin/flashrom";
constexpr double kBitsPerByte = 8;

// Only what went wrong is shown; the figures are the point.
struct FailuresOnly : ProgrammerHooks {
    void logMessage(const wxString& text) override {
        if (text.StartsWith("Error") || text.Contains("failed")) std::printf("  %s\n", text.utf8_str().data());
    }
};

struct QuietProgrammer {
    std::uint32_t loadSimulator() { return programmer.link().binding().loadD2xxLibraryFrom(VORNA_SIM_LIBRARY); }
    FailuresOnly hooks;
    vornaConfig programmer{hooks};
};

// The emulator reads its environment again at a power cycle.
void resetSimulator() {
    void* simulator = dlopen(VORNA_SIM_LIBRARY, RTLD_NOW);
    if (auto reset = reinterpret_cast<void (*)()>(dlsym(simulator, "vornaSimReset"))) reset();
}

// This process's CPU time (RUSAGE_SELF) or its finished children's (RUSAGE_CHILDREN).
double cpuSeconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The value of one numeric key in the emulator's statistics line.
double statistic(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? NAN : std::atof(json.c_str() + at + key.size() + 3);
}

void writeVariedImage(const std::filesystem::path& path) {
    std::vector<char> image(kBitstreamSize);
    std::uint32_t x = 0x12345678;
    for (char& byte : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
}

// The image as a Vivado-style bitstream for the XC7K325T in x4, its configuration
// data the varied bytes, the whole of kBitstreamSize bytes; with `sync` false its sync
// word is one bit off, so a run finds no bitstream in it and writes it in plain order.
void writeBitstreamImage(const std::filesystem::path& path, bool sync) {
    std::vector<std::uint32_t> words(8, 0xFFFFFFFF);
    for (std::uint32_t word : {0x000000BBu, 0x11220044u, 0xFFFFFFFFu, 0xFFFFFFFFu, sync ? 0xAA995566u : 0xAA995567u,
                               0x20000000u, 0x3003E001u, 0x0000026Bu, 0x30008001u, 0x00000012u, 0x20000000u,
                               0x30018001u, 0x03651093u, 0x30004000u}) {
        words.push_back(word);
    }
    const std::uint32_t trailer[] = {0x30008001u, 0x00000005u, 0x30008001u, 0x0000000Du};
    const std::size_t dataWords = kBitstreamSize / 4 - words.size() - 1 - std::size(trailer);
    words.push_back(0x50000000u | static_cast<std::uint32_t>(dataWords));
    std::uint32_t x = 0x12345678;
    for (std::size_t i = 0; i < dataWords; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        words.push_back(x);
    }
    words.insert(words.end(), std::begin(trailer), std::end(trailer));
    std::vector<char> image;
    for (const std::uint32_t word : words) {
        for (int shift = 24; shift >= 0; shift -= 8) image.push_back(static_cast<char>(word >> shift));
    }
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
}

void writeOtherData(const std::filesystem::path& path) {
    std::vector<char> other(kFlashSize);
    for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<char>(i / 7 + 0x31);
    std::ofstream(path, std::ios::binary).write(other.data(), static_cast<std::streamsize>(other.size()));
}

struct Figures {
    bool verified = false;
    double cpu = 0;
    double virtualSeconds = 0;
    double transactions = 0;
    double busySeconds = 0;     // what the flash itself took, with the drawn times
    double pagesSentAgain = 0;
    double mostSends = 0;
};

// The figures of the run that closed last: the statistics file's last line.
void readStatistics(const std::filesystem::path& dir, Figures& figures) {
    std::ifstream in(dir / "stats.json");
    std::string line;
    for (std::string next; std::getline(in, next);) line = next;
    figures.virtualSeconds = statistic(line, "virtual_seconds");
    figures.transactions = statistic(line, "usb_transactions");
    figures.busySeconds = statistic(line, "busy_seconds");
    figures.pagesSentAgain = statistic(line, "pages_sent_again");
    figures.mostSends = statistic(line, "most_sends_of_a_page");
}

Figures programOnce(const std::filesystem::path& dir, bool fast) {
    const double cpuBefore = cpuSeconds();
    Figures figures;
    {
        QuietProgrammer quiet;
        vornaConfig& programmer = quiet.programmer;
        if (quiet.loadSimulator() != 0 || programmer.scanDevices() != 0) return figures;
        programmer.loadImageFile((dir / "image.bin").wstring().c_str());
        figures.verified = (fast ? programmer.programModuleFast(0) : programmer.programModule(0)) == 0;
    }
    figures.cpu = cpuSeconds() - cpuBefore;
    readStatistics(dir, figures);
    return figures;
}

// A program that reaches the module through libusb (flashrom over libftdi1, or
// vornaflash over our libftdi-based D2XX library): the emulator's libusb first on the
// loader's path, the same flash folder, statistics and timing.
Figures overUsbOnce(const std::filesystem::path& dir, std::vector<std::string> all) {
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    const pid_t child = fork();
    if (child == 0) {
        setenv("LD_LIBRARY_PATH", VORNA_USB_LIBRARY_DIR, 1);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Figures figures;
    figures.verified = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    figures.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    readStatistics(dir, figures);
    return figures;
}

Figures flashromOnce(const std::filesystem::path& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {kFlashrom, "-p", "ft2232_spi:type=2232H,port=A", "-c", "N25Q128..3E"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return overUsbOnce(dir, all);
}

// FTDI's own D2XX library for Linux, linked over libusb by scripts/ftdi-d2xx (fetched
// the first time); empty when it cannot be had.
std::string ftdisLibrary() {
    std::FILE* script = ::popen(VORNA_SOURCE_DIR "/scripts/ftdi-d2xx 2>/dev/null", "r");
    if (script == nullptr) return {};
    char folder[4096] = {};
    const bool read = std::fgets(folder, sizeof folder, script) != nullptr;
    if (::pclose(script) != 0 || !read) return {};
    std::string path = folder;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path + "/libftd2xx.so";
}

Figures vornaflashOverUsbOnce(const std::filesystem::path& dir, const std::string& library, bool fast) {
    std::vector<std::string> all = {VORNA_CLI, "program", "--d2xx-library", library};
    if (fast) all.emplace_back("--fast");
    all.push_back((dir / "image.bin").string());
    return overUsbOnce(dir, all);
}

void printRow(const char* timing, const char* name, const Figures& f, double floor) {
    std::printf("%-10s %-34s %9s %11.1f %12.0f %8.1f %6.3f %7.0f (%.0fx) %6.2f\n", timing, name,
                f.verified ? "verified" : "FAILED", f.virtualSeconds, f.transactions, floor,
                f.virtualSeconds / floor, f.pagesSentAgain, f.mostSends, f.cpu);
}

// The same image and flash for flashrom, which takes a whole-chip file: the image,
// then what the flash holds behind it, so only the image's part differs.
void writeFlashromImage(const std::filesystem::path& dir) {
    std::vector<char> chip(kFlashSize);
    std::ifstream(dir / "image.bin", std::ios::binary).read(chip.data(), kBitstreamSize);
    for (std::size_t i = kBitstreamSize; i < chip.size(); ++i) chip[i] = static_cast<char>(i / 7 + 0x31);
    std::ofstream(dir / "chip.bin", std::ios::binary).write(chip.data(), static_cast<std::streamsize>(chip.size()));
}

}  // namespace

int main(int argc, char** argv) {
    // flashrom waits out the flash's busy times in real time: minutes, so only on request.
    const bool withFlashrom = argc > 1 && std::string(argv[1]) == "--flashrom";
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorna-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "flash");
    // The runs' journals stay in the bench's own folder: none from a user's earlier
    // run is found, and none is left in the user's.
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    std::filesystem::current_path(dir);
    setenv("VORNA_SIM_STATS", (dir / "stats.json").c_str(), 1);
    setenv("VORNA_SIM_FLASH_DIR", (dir / "flash").c_str(), 1);
    unsetenv("VORNA_SIM_TRACE");
    unsetenv("VORNA_SIM_FAULTS");
    unsetenv("VORNA_SIM_DEVICES");
    writeVariedImage(dir / "image.bin");

    // The floor: the flash's own busy time for the image's erases and pages (the same
    // drawn times as the run), plus clocking the image in and out once at 30 MHz.
    const double clocking = 2 * kBitstreamSize * kBitsPerByte / kFastestSpiHz;
    std::printf("image %u bytes (XC7K325T), onto a flash holding other data; floor = the flash's busy time\n"
                "for its %.0f sector erases and %.0f page programs under the timing model + %.1f s of clocking\n"
                "it in and out at 30 MHz\n\n",
                kBitstreamSize, std::ceil(kBitstreamSize / double(kSectorSize)),
                std::ceil(kBitstreamSize / double(kPageSize)), clocking);
    std::printf("%-10s %-34s %9s %11s %12s %8s %6s %11s %6s\n", "timing", "run", "verdict", "virtual s", "USB transfers",
                "floor s", "/ floor", "pages again", "CPU s");

    const std::filesystem::path flash = dir / "flash" / "flash0.bin";
    struct Run {
        const char* name;
        bool fast;
        bool otherData;
    };
    const Run runs[] = {{"plain, onto other data", false, true},
                        {"plain, same image again", false, false},
                        {"fast, onto other data", true, true},
                        {"fast, same image again", true, false}};
    // The fast run reads a sector twice before it takes it for erased: its cost shows
    // onto an erased flash, whose floor has no erase in it.
    const Run ontoErased = {"fast, onto an erased flash", true, false};
    bool allVerified = true;
    const std::vector<const char*> timings =
        withFlashrom ? std::vector<const char*>{"typical"} : std::vector<const char*>{"typical", "spread:1", "max"};
    double typicalFloor = 0;
    for (const char* timing : timings) {
        setenv("VORNA_SIM_TIMING", timing, 1);
        resetSimulator();
        double floor = 0;
        for (const Run& run : runs) {
            if (run.otherData) writeOtherData(flash);
            const Figures f = programOnce(dir, run.fast);
            allVerified = allVerified && f.verified;
            if (run.otherData) floor = f.busySeconds + clocking;
            if (std::string(timing) == "typical") typicalFloor = floor;
            printRow(timing, run.name, f, floor);
        }
        std::filesystem::remove(flash);  // the emulated module makes it erased
        const Figures f = programOnce(dir, ontoErased.fast);
        allVerified = allVerified && f.verified;
        printRow(timing, ontoErased.name, f, f.busySeconds + clocking);
    }
    // What the boot-safe order costs: the same bytes as a bitstream (its sync word's
    // sector erased first, the sync word written last on its own) and with the sync word
    // one bit off (no bitstream found, the plain order), each onto other data.
    setenv("VORNA_SIM_TIMING", "typical", 1);
    resetSimulator();
    for (const bool fast : {false, true}) {
        double seconds[2] = {};
        for (const bool sync : {false, true}) {
            writeBitstreamImage(dir / "image.bin", sync);
            writeOtherData(flash);
            const Figures f = programOnce(dir, fast);
            allVerified = allVerified && f.verified;
            seconds[sync] = f.virtualSeconds;
        }
        std::printf("boot-safe order, %s run of an x4 bitstream: %.2f s against %.2f s in plain order: %+.2f %%\n",
                    fast ? "fast" : "plain", seconds[1], seconds[0], 100 * (seconds[1] / seconds[0] - 1));
    }
    writeVariedImage(dir / "image.bin");
    // The same runs through vornaflash and the USB door: our D2XX library over libftdi1,
    // then FTDI's own, on a machine without the kernel's serial driver as FTDI wants it.
    setenv("VORNA_SIM_TIMING", "typical", 1);
    setenv("VORNA_SIM_SERIAL_DRIVER", "unloaded", 1);
    const std::string ftdis = ftdisLibrary();
    const struct {
        const char* name;
        std::string library;
    } libraries[] = {{"libftdi: ", VORNA_FTDI_LIBRARY}, {"FTDI: ", ftdis}};
    for (const auto& library : libraries) {
        if (library.library.empty()) {
            std::printf("typical    %s(FTDI's library could not be had: scripts/ftdi-d2xx)\n", library.name);
            continue;
        }
        for (const Run& run : runs) {
            if (run.otherData) writeOtherData(flash);
            const Figures f = vornaflashOverUsbOnce(dir, library.library, run.fast);
            allVerified = allVerified && f.verified;
            printRow("typical", (std::string(library.name) + run.name).c_str(), f, typicalFloor);
        }
    }
    if (withFlashrom) {
        setenv("VORNA_SIM_TIMING", "typical", 1);
        writeFlashromImage(dir);
        const struct {
            const char* name;
            std::vector<std::string> arguments;
            bool otherData;
            double floor;
        } rows[] = {{"flashrom -w, onto other data", {"-w", "chip.bin"}, true, typicalFloor},
                    {"flashrom -w, same image again", {"-w", "chip.bin"}, false, typicalFloor},
                    {"flashrom -r, the whole flash", {"-r", "read.bin"}, false, kFlashSize * kBitsPerByte / kFastestSpiHz}};
        for (const auto& row : rows) {
            if (row.otherData) writeOtherData(flash);
            const Figures f = flashromOnce(dir, row.arguments);
            allVerified = allVerified && f.verified;
            std::printf("%-10s %-34s %9s %11.1f %12.0f %8.1f %6.3f %11s %6.2f\n", "typical", row.name,
                        f.verified ? "verified" : "FAILED", f.virtualSeconds, f.transactions, row.floor,
                        f.virtualSeconds / row.floor, "-", f.cpu);
        }
    }
    std::printf("\npeak resident memory %.1f MiB\n", peakResidentKiB() / 1024.0);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return allVerified ? 0 : 1;
}
