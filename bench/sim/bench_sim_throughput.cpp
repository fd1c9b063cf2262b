// How fast the emulated module chews MPSSE data commands. Prints figures; asserts nothing.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/exports.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kSelect[] = {0x80, 0xF2, 0x8B};
constexpr std::uint8_t kDeselect[] = {0x80, 0xFA, 0x8B};
constexpr std::size_t kPage = 256;
constexpr std::size_t kPagesPerWrite = 64;
constexpr std::size_t kProgramBytes = 16u << 20;  // the whole flash
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kReadBytes = 256u << 20;    // sixteen times round the flash
constexpr std::size_t kToolPages = 4096;          // 1 MiB the way the tool writes it
constexpr double kMegabyte = 1e6;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void append(Bytes& to, std::initializer_list<std::uint8_t> bytes) { to.insert(to.end(), bytes); }
void append(Bytes& to, const std::uint8_t (&bytes)[3]) { to.insert(to.end(), bytes, bytes + 3); }

void write(FT_HANDLE handle, const Bytes& bytes) {
    std::uint32_t written = 0;
    FT_Write(handle, const_cast<std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &written);
}

std::size_t read(FT_HANDLE handle, Bytes& into, std::size_t n) {
    std::uint32_t received = 0;
    FT_Read(handle, into.data(), static_cast<std::uint32_t>(n), &received);
    return received;
}

// Reads one page back and says whether it holds what appendPage wrote there.
bool pageHoldsPattern(FT_HANDLE handle, std::uint32_t address) {
    Bytes command;
    append(command, kSelect);
    append(command, {0x11, 0x03, 0x00, 0x03, static_cast<std::uint8_t>(address >> 16),
                     static_cast<std::uint8_t>(address >> 8), 0x00, 0x20, 0xFF, 0x00, 0x87});
    append(command, kDeselect);
    write(handle, command);
    Bytes page(kPage);
    if (read(handle, page, kPage) != kPage) return false;
    for (std::size_t i = 0; i < kPage; ++i) {
        if (page[i] != static_cast<std::uint8_t>(address + i)) return false;
    }
    return true;
}

FT_HANDLE openMpsse() {
    FT_HANDLE handle = nullptr;
    FT_Open(0, &handle);
    FT_SetBitMode(handle, 0, 0);
    FT_SetBitMode(handle, 0, 2);
    write(handle, {0x86, 0x00, 0x00, 0x80, 0xFA, 0x8B});
    return handle;
}

// Write enable and page program framed by chip select, then a clock-only pause
// with the flash deselected that outlasts the program time.
void appendPage(Bytes& stream, std::uint32_t address) {
    append(stream, kSelect);
    append(stream, {0x11, 0x00, 0x00, 0x06});
    append(stream, kDeselect);
    append(stream, kSelect);
    append(stream, {0x11, 0x03, 0x01, 0x02, static_cast<std::uint8_t>(address >> 16),
                    static_cast<std::uint8_t>(address >> 8), 0x00});
    for (std::size_t i = 0; i < kPage; ++i) stream.push_back(static_cast<std::uint8_t>(address + i));
    append(stream, kDeselect);
    append(stream, {0x8F, 0x77, 0x01});  // 376 x 8 clocks at 6 MHz: 0.5 ms
}

void programStream() {
    vornaSimReset();
    FT_HANDLE handle = openMpsse();
    std::size_t bytes = 0;
    const auto start = Clock::now();
    for (std::uint32_t address = 0; address < kProgramBytes; address += kPage * kPagesPerWrite) {
        Bytes stream;
        for (std::size_t page = 0; page < kPagesPerWrite; ++page) {
            appendPage(stream, address + static_cast<std::uint32_t>(page * kPage));
        }
        write(handle, stream);
        bytes += stream.size();
    }
    const double seconds = secondsSince(start);
    const bool verified = pageHoldsPattern(handle, 0) && pageHoldsPattern(handle, kProgramBytes - kPage);
    std::printf("page-program stream: %.1f MB of MPSSE commands in %.3f s = %.0f MB/s (%s)\n", bytes / kMegabyte,
                seconds, bytes / kMegabyte / seconds, verified ? "flash verified" : "FLASH CONTENTS WRONG");
    FT_Close(handle);
}

void readStream() {
    vornaSimReset();
    FT_HANDLE handle = openMpsse();
    Bytes command;
    append(command, kSelect);
    append(command, {0x11, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00});
    write(handle, command);
    Bytes answer(kReadChunk);
    const Bytes chunk = {0x20, 0xFF, 0xFF, 0x87};
    std::size_t received = 0;
    const auto start = Clock::now();
    for (std::size_t done = 0; done < kReadBytes; done += kReadChunk) {
        write(handle, chunk);
        received += read(handle, answer, kReadChunk);
    }
    const double seconds = secondsSince(start);
    std::printf("continuous read:     %.1f MB through 0x20 and FT_Read in %.3f s = %.0f MB/s (%.1f MB received)\n",
                kReadBytes / kMegabyte, seconds, kReadBytes / kMegabyte / seconds, received / kMegabyte);
    FT_Close(handle);
}

// One small FT_Write per step and a status poll per page, as the tool does it.
void toolStyle() {
    vornaSimReset();
    FT_HANDLE handle = openMpsse();
    Bytes page(kPage, 0x5A);
    Bytes status(1);
    const Bytes csLow = {0x80, 0xF2, 0x8B}, csHigh = {0x80, 0xFA, 0x8B};
    const double virtualStart = vornaSimVirtualSeconds();
    const auto start = Clock::now();
    std::size_t polls = 0;
    for (std::size_t n = 0; n < kToolPages; ++n) {
        const std::uint32_t address = static_cast<std::uint32_t>(n * kPage);
        write(handle, csLow);
        write(handle, {0x11, 0x00, 0x00});
        write(handle, {0x06});
        write(handle, csHigh);
        write(handle, csLow);
        for (std::uint8_t byte : {std::uint8_t{0x02}, static_cast<std::uint8_t>(address >> 16),
                                  static_cast<std::uint8_t>(address >> 8), std::uint8_t{0x00}}) {
            write(handle, {0x11, 0x00, 0x00});
            write(handle, {byte});
        }
        write(handle, {0x11, 0xFF, 0x00});
        write(handle, page);
        write(handle, csHigh);
        do {
            write(handle, csLow);
            write(handle, {0x11, 0x00, 0x00});
            write(handle, {0x05});
            write(handle, {0x20, 0x00, 0x00, 0x87});
            std::uint32_t queued = 0;
            do {
                FT_GetQueueStatus(handle, &queued);
            } while (queued < 1);
            read(handle, status, 1);
            write(handle, csHigh);
            ++polls;
        } while (status[0] & 0x01);
    }
    const double seconds = secondsSince(start);
    const double virtualSeconds = vornaSimVirtualSeconds() - virtualStart;
    std::printf("tool-style program:  %zu pages, %zu polls, %.3f s real for %.3f s virtual (%.0fx faster)\n",
                kToolPages, polls, seconds, virtualSeconds, virtualSeconds / seconds);
    FT_Close(handle);
}

}  // namespace

int main() {
    unsetenv("VORNA_SIM_FLASH_DIR");
    std::printf("flash in memory:\n");
    programStream();
    readStream();
    toolStyle();
    // With a flash folder every change is written to the flash file as it happens.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vorna-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    setenv("VORNA_SIM_FLASH_DIR", folder.c_str(), 1);
    std::printf("flash in a file, each change written as it happens:\n");
    programStream();
    toolStyle();
    std::filesystem::remove_all(folder);
    return 0;
}
