// The SPI bus on one open D2XX channel in MPSSE mode: everything the MPSSE is told
// is composed here. The clock, the two GPIO bytes with the module's wiring (chip
// select on ADBUS3, the control line on ADBUS7), SPI frames and data transfers in
// mode 0, writes gathered into few USB transactions, and getting the MPSSE back in
// step after a failed transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "d2xx/cd2xx.h"
#include "engine/mpsse_writer.h"

// Most flashes take three address bytes; those past 16 MiB take four.
constexpr int kThreeAddressBytes = 3;

// One SPI command as a flash takes it: chip select low, the code, the address bytes,
// data out, data in, chip select high again.
struct SpiFrame {
    std::uint8_t code = 0;
    int addressBytes = 0;  // 0: no address
    std::uint32_t address = 0;
    const std::uint8_t* out = nullptr;  // sent after the code and address
    std::uint32_t outLength = 0;
    std::uint8_t* in = nullptr;  // read now, waited for
    std::uint32_t inLength = 0;
    std::uint32_t laterReads = 0;  // read, the answer collected later (MpsseWriter::collectReads)
};

class SpiBus {
public:
    explicit SpiBus(cd2xx& channel);

    // A channel just brought into MPSSE mode (cd2xx::InitMPSSE): the SPI clock and
    // the pins at rest, chip select high.
    FT_STATUS InitSPI();
    // 30 MHz, the FT2232H's fastest SPI clock; kept so that a resynchronisation
    // brings it back.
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
    std::uint8_t lowPinValues() const { return lowValues; }
    std::uint8_t lowPinDirections() const { return lowDirections; }

    // The frames in order, each its own command, sent now or gathered as the writer
    // does (MpsseWriter::setGathering). The first that fails ends the list, its
    // position in `failedAt` when asked. A frame that fails raises chip select
    // all the same, so the flash drops a half-sent command; only a read whose code
    // did not go out is left as it is, for the release to end (endFrame).
    FT_STATUS transfer(std::initializer_list<SpiFrame> frames, std::size_t* failedAt = nullptr);
    // A frame's start alone, for a read of many chunks (ReadBytes each, then
    // chipSelectHigh): chip select low, the code, the address.
    FT_STATUS openFrame(const SpiFrame& frame);

    // Data in mode 0, MSB first: bytes out; bytes in, waited for.
    FT_STATUS WriteBytes(const std::uint8_t* bytes, std::uint32_t length);
    FT_STATUS ReadBytes(std::uint8_t* buffer, std::uint32_t length);
    // Clocks that only pass time: `bytes` of them, or about `pause` at the clock set.
    FT_STATUS queueIdleClocks(std::uint32_t bytes);
    FT_STATUS queuePause(std::chrono::milliseconds pause);

    // What carries the bytes to the MPSSE and its answers back.
    MpsseWriter& mpsse() { return writer; }

    // Ends an SPI frame left open (chip select low) so that the flash drops its
    // command instead of carrying it out.
    FT_STATUS endFrame();
    // Whether a command was dropped half sent since the last call (a write command
    // may have left the flash's write enable latch set).
    bool takeAbandonedCommand();
    // A channel opened afresh: the clock as the bit-mode reset leaves it, nothing held.
    void reset();

private:
    // One frame of transfer; `status` is what ended it.
    FT_STATUS sendFrame(const SpiFrame& frame);
    // Before composing bytes from the pin cache: a resynchronisation changes it.
    FT_STATUS catchUp();
    FT_STATUS resynchronise();
    FT_STATUS abandonFrame();
    FT_STATUS restoreClockAndPins();
    FT_STATUS setGpioPin(std::uint8_t command, std::uint8_t& values, std::uint8_t& directions, std::uint8_t pin,
                         std::uint8_t level, std::uint8_t direction);
    // A data command of three bytes: the code and the length.
    FT_STATUS shortCommand(std::uint8_t code, std::uint32_t length);

    cd2xx& channel;
    MpsseWriter writer{channel};
    std::uint8_t lowValues = 0;
    std::uint8_t highValues = 0;
    std::uint8_t lowDirections = 0;
    std::uint8_t highDirections = 0;
    bool clockDivideBy5 = true;  // the MPSSE's state after a bit-mode reset
    std::uint16_t clockDivisor = 0;
    bool commandAbandoned = false;
    std::chrono::milliseconds pulseLength{10};
};
