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
    void logMessage(const wxString& text) override { std::printf("  log: %s\n", text.utf8_str().data()); }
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

}  // namespace

int main() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorna-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    const std::filesystem::path stats = dir / "stats.json";
    setenv("VORNA_SIM_STATS", stats.c_str(), 1);
    unsetenv("VORNA_SIM_TRACE");
    unsetenv("VORNA_SIM_FAULTS");
    writeVariedImage(dir / "image.bin");

    const double cpuBefore = cpuSeconds();
    std::uint32_t verdict = 1;
    {
        QuietProgrammer programmer;
        if (programmer.loadSimulator() != 0 || programmer.scanDevices() != 0) return 1;
        programmer.loadImageFile((dir / "image.bin").wstring().c_str());
        verdict = programmer.programModule(0);
    }
    const double cpu = cpuSeconds() - cpuBefore;

    std::ifstream in(stats);
    std::string line;
    std::getline(in, line);
    const double virtualSeconds = statistic(line, "virtual_seconds");
    const double transactions = statistic(line, "usb_transactions");

    const double sectors = std::ceil(kBitstreamSize / double(kSectorSize));
    const double pages = std::ceil(kBitstreamSize / double(kPageSize));
    const double floor = sectors * kSectorEraseSeconds + pages * kPageProgramSeconds +
                         2 * kBitstreamSize * kBitsPerByte / kFastestSpiHz;

    std::printf("image                 %u bytes (%s)\n", kBitstreamSize, verdict == 0 ? "verified" : "FAILED");
    std::printf("host CPU              %.2f s\n", cpu);
    std::printf("peak resident memory  %.1f MiB\n", peakResidentKiB() / 1024.0);
    std::printf("virtual time          %.1f s\n", virtualSeconds);
    std::printf("USB transactions      %.0f\n", transactions);
    std::printf("floor                 %.1f s (erase %.0f sectors, program %.0f pages, 2 x clocking at 30 MHz)\n",
                floor, sectors, pages);
    std::printf("virtual / floor       %.2f\n", virtualSeconds / floor);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return verdict == 0 ? 0 : 1;
}
