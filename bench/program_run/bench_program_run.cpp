// Programs and verifies an image the size of an XC7K325T bitstream through the
// emulated module, the way the window does, and prints what it cost.
#include <sys/resource.h>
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
// The flash's typical times and the FT2232H's fastest SPI clock.
constexpr double kSectorEraseSeconds = 0.7;
constexpr double kPageProgramSeconds = 0.0005;
constexpr double kFastestSpiHz = 30e6;
constexpr double kBitsPerByte = 8;

class QuietProgrammer : public vornaConfig {
public:
    // Only what went wrong is shown; the figures are the point.
    void logMessage(const wxString& text) override {
        if (text.StartsWith("Error") || text.Contains("failed")) std::printf("  %s\n", text.utf8_str().data());
    }
    std::uint32_t loadSimulator() { return loadD2xxLibraryFrom(VORNA_SIM_LIBRARY); }
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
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
};

Figures programOnce(const std::filesystem::path& dir, bool fast) {
    const double cpuBefore = cpuSeconds();
    Figures figures;
    {
        QuietProgrammer programmer;
        if (programmer.loadSimulator() != 0 || programmer.scanDevices() != 0) return figures;
        programmer.loadImageFile((dir / "image.bin").wstring().c_str());
        figures.verified = (fast ? programmer.programModuleFast(0) : programmer.programModule(0)) == 0;
    }
    figures.cpu = cpuSeconds() - cpuBefore;
    std::ifstream in(dir / "stats.json");
    std::string line;
    for (std::string next; std::getline(in, next);) line = next;  // this run's close
    figures.virtualSeconds = statistic(line, "virtual_seconds");
    figures.transactions = statistic(line, "usb_transactions");
    return figures;
}

}  // namespace

int main() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorna-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "flash");
    std::filesystem::current_path(dir);
    setenv("VORNA_SIM_STATS", (dir / "stats.json").c_str(), 1);
    setenv("VORNA_SIM_FLASH_DIR", (dir / "flash").c_str(), 1);
    unsetenv("VORNA_SIM_TRACE");
    unsetenv("VORNA_SIM_FAULTS");
    unsetenv("VORNA_SIM_DEVICES");
    writeVariedImage(dir / "image.bin");

    const double sectors = std::ceil(kBitstreamSize / double(kSectorSize));
    const double pages = std::ceil(kBitstreamSize / double(kPageSize));
    const double floor = sectors * kSectorEraseSeconds + pages * kPageProgramSeconds +
                         2 * kBitstreamSize * kBitsPerByte / kFastestSpiHz;
    std::printf("image %u bytes (XC7K325T); floor %.1f s = %.0f sector erases + %.0f page programs"
                " + clocking it in and out at 30 MHz\n\n",
                kBitstreamSize, floor, sectors, pages);
    std::printf("%-30s %9s %12s %14s %9s %8s\n", "run", "verdict", "virtual s", "USB transactions",
                "/ floor", "CPU s");

    const std::filesystem::path flash = dir / "flash" / "flash0.bin";
    struct Run {
        const char* name;
        bool fast;
        bool otherData;
    };
    const Run runs[] = {{"plain, onto other data", false, true},
                        {"fast, onto other data", true, true},
                        {"fast, same image again", true, false}};
    bool allVerified = true;
    double firstFast = 0;
    for (const Run& run : runs) {
        if (run.otherData) writeOtherData(flash);
        const Figures f = programOnce(dir, run.fast);
        allVerified = allVerified && f.verified;
        std::printf("%-30s %9s %12.1f %14.0f %9.3f %8.2f\n", run.name, f.verified ? "verified" : "FAILED",
                    f.virtualSeconds, f.transactions, f.virtualSeconds / floor, f.cpu);
        if (run.fast && run.otherData) firstFast = f.virtualSeconds;
        if (run.fast && !run.otherData && firstFast > 0) {
            std::printf("%-30s %.1f %% of the first fast run\n", "", 100.0 * f.virtualSeconds / firstFast);
        }
    }
    std::printf("\npeak resident memory %.1f MiB\n", peakResidentKiB() / 1024.0);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return allVerified ? 0 : 1;
}
