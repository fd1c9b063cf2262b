// The SPI bus on one open D2XX channel in MPSSE mode: everything the MPSSE is told
// is composed here. The clock, the two GPIO bytes with the module's wiring (chip
// select on ADBUS3, the control line on ADBUS7), SPI frames and data transfers in
// mode 0, writes gathered into few USB transactions, and getting the MPSSE back in
// step after a failed transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "d2xx/cd2xx.h"

// Most flashes take three address bytes; those past 16 MiB take four.
constexpr int kThreeAddressBytes = 3;

class SpiBus {
public:
    explicit SpiBus(cd2xx& channel) : channel(channel) {}

    // A channel just brought into MPSSE mode (cd2xx::InitMPSSE): the SPI clock and
    // the pins at rest, chip select high.
    FT_STATUS InitSPI();
    // 60 MHz / ((1 + divisor) * 2), or a fifth of that with divide-by-5; kept so that
    // a resynchronisation brings back the clock the run chose.
    FT_STATUS setClock(bool divideBy5, std::uint16_t divisor);
    // 30 MHz, the FT2232H's fastest SPI clock.
    FT_STATUS useFastClock();

    // The module's wiring.
    FT_STATUS chipSelectLow();
    FT_STATUS chipSelectHigh();
    FT_STATUS controlPinHigh();
    FT_STATUS controlPinLow();
    // Chip select low for a moment the module sees (10 ms), then high again. A test
    // world with no FPGA behind the flash may make the moment shorter.
    void pulseChipSelect();
    void setChipSelectPulse(std::chrono::milliseconds length) { pulseLength = length; }

    // Any pin of either GPIO byte, the others kept as last sent.
    FT_STATUS setLowPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction);
    FT_STATUS setHighPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction);
    FT_STATUS setLowByte(std::uint8_t value, std::uint8_t direction);
    FT_STATUS setHighByte(std::uint8_t value, std::uint8_t direction);
    std::uint8_t lowPinValues() const { return lowValues; }
    std::uint8_t lowPinDirections() const { return lowDirections; }

    // A command's frame: chip select low, the code, and three address bytes; chip
    // select high again. endCommand gives the command's own status, or the failure
    // to raise chip select.
    FT_STATUS beginCommand(std::uint8_t code);
    FT_STATUS beginAddressedCommand(std::uint8_t code, std::uint32_t address, int addressBytes = kThreeAddressBytes);
    FT_STATUS endCommand(FT_STATUS status);

    // Data in mode 0, MSB first: bytes out; bytes in, waited for.
    FT_STATUS WriteBytes(const std::uint8_t* bytes, std::uint32_t length);
    FT_STATUS ReadBytes(std::uint8_t* buffer, std::uint32_t length);
    // Reads whose answers are collected together later, and clocks that only pass time.
    FT_STATUS queueRead(std::uint32_t length);
    FT_STATUS queueIdleClocks(std::uint32_t bytes);
    FT_STATUS collectReads(std::uint8_t* buffer, std::uint32_t length);
    // Clocks that only pass time, about `pause` of it at the clock set, then reads
    // queued after them, waited for without asking the channel over and over.
    FT_STATUS queuePause(std::chrono::milliseconds pause);
    FT_STATUS collectLateReads(std::uint8_t* buffer, std::uint32_t length, std::chrono::milliseconds timeout);
    // Drops bytes nobody asked for, so that none is taken for the next answer.
    FT_STATUS drainReadQueue();

    // While gathering, writes are held and go out as one FT_Write when an answer is
    // needed (before a read), before a pause, and at the end. Off until asked for.
    void setGathering(bool on);
    FT_STATUS flushWrites();
    // Bytes for the MPSSE: held while gathering, else written now.
    FT_STATUS rawWrite(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& written);

    // Ends an SPI frame left open (chip select low) so that the flash drops its
    // command instead of carrying it out.
    FT_STATUS endFrame();
    // Whether a command was dropped half sent since the last call (a write command
    // may have left the flash's write enable latch set).
    bool takeAbandonedCommand();
    // A channel opened afresh: the clock as the bit-mode reset leaves it, nothing held.
    void reset();

private:
    // Before composing bytes from the pin cache: a resynchronisation changes it.
    FT_STATUS catchUp();
    FT_STATUS resynchronise();
    FT_STATUS abandonFrame();
    FT_STATUS restoreClockAndPins();
    FT_STATUS setGpioPin(std::uint8_t command, std::uint8_t& values, std::uint8_t& directions, std::uint8_t pin,
                         std::uint8_t level, std::uint8_t direction);
    FT_STATUS setGpioByte(std::uint8_t command, std::uint8_t& values, std::uint8_t& directions, std::uint8_t value,
                          std::uint8_t direction);
    // A data command of three bytes: the code and the length.
    FT_STATUS shortCommand(std::uint8_t code, std::uint32_t length);
    // The held writes out, then the awaited answer in.
    FT_STATUS collectAnswer(std::uint8_t* buffer, std::uint32_t length);

    cd2xx& channel;
    std::uint8_t lowValues = 0;
    std::uint8_t highValues = 0;
    std::uint8_t lowDirections = 0;
    std::uint8_t highDirections = 0;
    bool clockDivideBy5 = true;  // the MPSSE's state after a bit-mode reset
    std::uint16_t clockDivisor = 0;
    bool commandAbandoned = false;
    bool gathering = false;
    std::vector<std::uint8_t> gathered;
    std::chrono::milliseconds pulseLength{10};
};
