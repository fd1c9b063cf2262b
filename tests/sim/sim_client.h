// How the tests drive the emulated module: plain D2XX calls, plus a channel that is
// set up as an SPI master the way the module is wired.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/exports.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// Starts a fresh emulator whose VORNA_SIM_* environment is exactly `variables`.
void useEnvironment(const std::vector<std::pair<std::string, std::string>>& variables = {});

// A file name in the test's temporary folder, removed first.
std::string freshPath(const std::string& name);

// A flash folder of the test's own, gone again when the test ends.
struct FlashFolder {
    FlashFolder();
    ~FlashFolder();
    const std::string path;
};
std::vector<std::string> readLines(const std::string& path);

// Flash opcodes and status bits, as the datasheet names them.
constexpr std::uint8_t kWriteStatus = 0x01;
constexpr std::uint8_t kPageProgram = 0x02;
constexpr std::uint8_t kRead = 0x03;
constexpr std::uint8_t kWriteDisable = 0x04;
constexpr std::uint8_t kReadStatus = 0x05;
constexpr std::uint8_t kWriteEnable = 0x06;
constexpr std::uint8_t kFastRead = 0x0B;
constexpr std::uint8_t kSubsectorErase = 0x20;
constexpr std::uint8_t kBulkEraseAlt = 0x60;
constexpr std::uint8_t kReadId = 0x9F;
constexpr std::uint8_t kBulkErase = 0xC7;
constexpr std::uint8_t kSectorErase = 0xD8;
constexpr std::uint8_t kBusy = 0x01;
constexpr std::uint8_t kWel = 0x02;

// MPSSE pins of the module: ADBUS0 clock, 1 data out, 2 data in, 3 chip select, 7 control.
constexpr std::uint8_t kPinsSelected = 0xF2;
constexpr std::uint8_t kPinsDeselected = 0xFA;
constexpr std::uint8_t kPinDirections = 0x8B;

Bytes addressBytes(std::uint32_t address);
Bytes concat(std::initializer_list<Bytes> parts);

class Channel {
public:
    // Opens the D2XX index and puts it in MPSSE mode, 6 MHz, chip select high.
    explicit Channel(int index = 0);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    FT_HANDLE handle() const { return handle_; }
    void close();

    // Raw MPSSE bytes; every byte must be taken.
    void write(const Bytes& bytes);
    // FT_Read of n bytes; returns what came.
    Bytes read(std::size_t n);

    // One flash command in SPI mode 0: chip select low, `out` with 0x11, `inCount`
    // bytes in with 0x20 and a send-immediate, chip select high.
    Bytes command(const Bytes& out, std::size_t inCount = 0);
    // The MPSSE bytes of such a command (without reading the answer).
    static Bytes commandBytes(const Bytes& out, std::size_t inCount = 0);

    std::uint8_t status();
    void writeEnable();
    // Polls status until not busy; returns how many polls answered busy.
    int waitReady();
    void program(std::uint32_t address, const Bytes& data);
    void erase(std::uint8_t opcode, std::uint32_t address);
    Bytes readFlash(std::uint32_t address, std::size_t n);

private:
    FT_HANDLE handle_ = nullptr;
};

}  // namespace simtest
