// The window's Program run (erase, program, verify, release) on a small image under
// faults drawn from the input. Whatever fails, the run must end, never claim
// success falsely, close its channel, and leave every byte outside the image's
// sector as it was.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/vornaconfig.h"
#include "sim/exports.h"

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

struct Log : ProgrammerHooks {
    void logMessage(const wxString& text) override { lines.push_back(text.ToStdString()); }
    std::vector<std::string> lines;
};

// The window's Program run. The emulator has no FPGA behind the flash to see the
// chip-select pulses, so they are kept short: 10 ms each would set the pace.
class Run {
public:
    Run() {
        programmer.setRunPolicy({false, true, true});
        programmer.link().bus().setChipSelectPulse(std::chrono::milliseconds(0));
    }
    std::uint32_t loadSimulator() { return programmer.link().binding().loadD2xxLibraryFrom(VORNA_SIM_LIBRARY); }
    bool channelOpen() { return programmer.link().isOpen(); }
    std::uint32_t runSteps() {
        return programmer.checkProgrammable(0) == FT_OK ? programmer.programModule(0) : kStatusNoImage;
    }

    Log log;
    vornaConfig programmer{log};
};

std::filesystem::path workDir;
std::vector<std::uint8_t> image;
const std::vector<std::uint8_t> oldSectors(2 * kSectorSize, kOldContent);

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
    // The flash lives in memory: a reset is cheap and nothing waits on files.
    unsetenv("VORNA_SIM_FLASH_DIR");
    unsetenv("VORNA_SIM_DEVICES");
    unsetenv("VORNA_SIM_TRACE");
    unsetenv("VORNA_SIM_SPEED");
    // Busy times a thousandth of the typical: the order of events stays, and a run
    // no longer polls through a 0.7 s sector erase.
    setenv("VORNA_SIM_TIMING", "scaled:0.001", 1);
    std::filesystem::current_path(workDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setenv("VORNA_SIM_FAULTS", faultsFrom(data, size).c_str(), 1);
    vornaSimReset();
    // Old content in the image's sector and the one after it; the rest is erased.
    vornaSimFlashPoke(0, 0, oldSectors.data(), static_cast<unsigned>(oldSectors.size()));

    // One programmer for every input: its 128 MiB image buffer is filled once.
    static Run run;
    static const bool loaded = run.loadSimulator() == 0;
    if (!loaded) std::abort();
    run.log.lines.clear();
    run.programmer.scanDevices();
    run.programmer.loadImageFile((workDir / "image.bin").wstring().c_str());
    const std::uint32_t status = run.runSteps();
    if (run.channelOpen()) std::abort();
    const bool completed =
        std::find(run.log.lines.begin(), run.log.lines.end(), "Programming completed...") != run.log.lines.end();

    static std::vector<std::uint8_t> flash(2 * kSectorSize);
    static const std::vector<std::uint8_t> erased(kSectorSize, 0xFF);
    vornaSimFlashPeek(0, 0, flash.data(), static_cast<unsigned>(flash.size()));
    if (completed != (status == 0)) std::abort();
    if (completed && std::memcmp(image.data(), flash.data(), image.size()) != 0) std::abort();
    if (std::memcmp(flash.data() + kSectorSize, oldSectors.data(), kSectorSize) != 0) std::abort();
    vornaSimFlashPeek(0, 2 * kSectorSize, flash.data(), kSectorSize);
    if (std::memcmp(flash.data(), erased.data(), kSectorSize) != 0) std::abort();
    return 0;
}
