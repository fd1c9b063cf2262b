// A Program run of a small image under faults drawn from the input. Whatever fails,
// the run must end, never claim success falsely, close its channel and leave every
// byte outside the image's sector as it was.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/vornaconfig.h"

namespace {

constexpr std::uint8_t kOldContent = 0x5A;
constexpr std::size_t kImageSize = 300;
constexpr std::size_t kMaxFaults = 4;
constexpr std::size_t kBytesPerFault = 3;
// The calls a Program run makes, for faults aimed at one of them.
const char* const kFunctions[] = {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList", "FT_Open",
                                  "FT_ResetDevice", "FT_Purge", "FT_GetQueueStatus", "FT_Read",
                                  "FT_Write", "FT_SetUSBParameters", "FT_SetChars", "FT_SetTimeouts",
                                  "FT_SetLatencyTimer", "FT_SetFlowControl", "FT_SetBitMode",
                                  "FT_Close"};

class Run : public vornaConfig {
public:
    void logMessage(const wxString& text) override { log.push_back(text.ToStdString()); }
    std::uint32_t loadSimulator() { return loadD2xxLibraryFrom(VORNA_SIM_LIBRARY); }
    bool channelOpen() const { return deviceHandle != nullptr; }
    std::vector<std::string> log;
};

std::filesystem::path workDir;
std::vector<std::uint8_t> image;
void (*resetSimulator)() = nullptr;

std::string faultsFrom(const std::uint8_t* data, std::size_t size) {
    std::string faults;
    for (std::size_t at = 0; at + kBytesPerFault <= size && at < kMaxFaults * kBytesPerFault;
         at += kBytesPerFault) {
        const unsigned n = data[at + 1] * 256u + data[at + 2];
        const char* function = kFunctions[data[at + 1] % std::size(kFunctions)];
        std::string fault;
        switch (data[at] % 4) {
            case 0: fault = std::string(function) + "#" + std::to_string(data[at + 2] + 1) + "=4"; break;
            case 1: fault = std::string(data[at + 2] & 1 ? "FT_Read" : "FT_Write") + "#" +
                            std::to_string(data[at + 1] + 1) + "=short"; break;
            case 2: fault = "unplug#" + std::to_string(n % 20000 + 1); break;
            default: fault = "flash:flip@" + std::to_string(n % kImageSize); break;
        }
        faults += (faults.empty() ? "" : ",") + fault;
    }
    return faults;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    workDir = std::filesystem::temp_directory_path() / ("vorna-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(workDir / "flash");
    image.resize(kImageSize);
    for (std::size_t i = 0; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::ofstream(workDir / "image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), kImageSize);
    const std::vector<std::uint8_t> old(kFlashSize, kOldContent);
    std::ofstream(workDir / "old.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(old.data()), static_cast<std::streamsize>(old.size()));
    setenv("VORNA_SIM_FLASH_DIR", (workDir / "flash").c_str(), 1);
    unsetenv("VORNA_SIM_DEVICES");
    unsetenv("VORNA_SIM_TRACE");
    unsetenv("VORNA_SIM_SPEED");
    // Loaded before the first input so its coverage counts from the start.
    void* simulator = dlopen(VORNA_SIM_LIBRARY, RTLD_NOW);
    resetSimulator = reinterpret_cast<void (*)()>(dlsym(simulator, "vornaSimReset"));
    std::filesystem::current_path(workDir);
    return resetSimulator ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setenv("VORNA_SIM_FAULTS", faultsFrom(data, size).c_str(), 1);
    const std::filesystem::path flashFile = workDir / "flash" / "flash0.bin";
    std::filesystem::remove(flashFile);
    std::filesystem::create_hard_link(workDir / "old.bin", flashFile);
    resetSimulator();

    Run run;
    if (run.loadSimulator() != 0) std::abort();
    run.scanDevices();
    run.loadImageFile((workDir / "image.bin").wstring().c_str());
    const std::uint32_t status = run.programModule(0);
    if (run.channelOpen()) std::abort();

    if (std::filesystem::file_size(flashFile) != kFlashSize) std::abort();
    std::vector<std::uint8_t> flash(kFlashSize);
    std::ifstream(flashFile, std::ios::binary)
        .read(reinterpret_cast<char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    const bool completed =
        std::find(run.log.begin(), run.log.end(), "Programming completed...") != run.log.end();
    if (completed != (status == 0)) std::abort();
    if (completed && !std::equal(image.begin(), image.end(), flash.begin())) std::abort();
    if (!std::all_of(flash.begin() + kSectorSize, flash.end(),
                     [](std::uint8_t b) { return b == kOldContent; })) {
        std::abort();
    }
    return 0;
}
