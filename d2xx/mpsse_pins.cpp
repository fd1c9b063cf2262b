// The MPSSE clock and the two GPIO bytes, with a cache of what was last sent so one
// pin can change without disturbing the others.
#include <vector>

#include "d2xx/cd2xx.h"

namespace {

constexpr std::uint8_t kSetClockDivisor = 0x86;
constexpr std::uint8_t kDivideBy5Off = 0x8A;
constexpr std::uint8_t kDivideBy5On = 0x8B;
// One bit clocked out on the falling edge, MSB first: length byte 0 means one bit.
constexpr std::uint8_t kClockBitsOut = 0x13;
constexpr std::uint8_t kOneBit = 0x00;
constexpr std::uint8_t kSetLowGpio = 0x80;
constexpr std::uint8_t kSetHighGpio = 0x82;
// Divisor 0 with the power-on divide-by-5: 12 MHz / 2 = 6 MHz SPI clock.
constexpr std::uint16_t kSpiClockDivisor = 0;
// ADBUS: clock low, data out high, chip select (bit 3) low, control line (bit 7) high.
constexpr std::uint8_t kInitialLowValues = 0xF2;
// ADBUS outputs: clock, data out, chip select, control line.
constexpr std::uint8_t kInitialLowDirections = 0x8B;
constexpr std::uint8_t kHighestPin = 7;
constexpr std::uint8_t kChipSelectMask = 0x08;  // ADBUS3, the flash's chip select

void setBit(std::uint8_t& byte, std::uint8_t mask, bool on) {
    byte = on ? (byte | mask) : (byte & ~mask);
}

}  // namespace

FT_STATUS cd2xx::InitSPI() {
    const std::uint8_t clock[] = {kSetClockDivisor, kSpiClockDivisor & 0xFF,
                                  (kSpiClockDivisor >> 8) & 0xFF};
    std::uint32_t written = 0;
    const FT_STATUS status = rawWrite(clock, sizeof clock, written);
    if (status != FT_OK) return status;
    clockDivideBy5 = true;  // as InitMPSSE's bit-mode reset left it
    clockDivisor = kSpiClockDivisor;
    return setLowByte(kInitialLowValues, kInitialLowDirections);
}

FT_STATUS cd2xx::setClock(bool divideBy5, std::uint16_t divisor) {
    const std::uint8_t bytes[] = {divideBy5 ? kDivideBy5On : kDivideBy5Off, kSetClockDivisor,
                                  static_cast<std::uint8_t>(divisor & 0xFF), static_cast<std::uint8_t>(divisor >> 8)};
    std::uint32_t written = 0;
    const FT_STATUS status = rawWrite(bytes, sizeof bytes, written);
    if (status == FT_OK) {
        clockDivideBy5 = divideBy5;
        clockDivisor = divisor;
    }
    return status;
}

FT_STATUS cd2xx::abandonFrame() {
    // With chip select low, one more clock leaves the flash in the middle of a byte;
    // raising chip select then makes it drop the command. With chip select high the
    // clock reaches nothing.
    const std::uint8_t bytes[] = {kClockBitsOut, kOneBit, 0x00, kSetLowGpio,
                                  static_cast<std::uint8_t>(lowPinValues | kChipSelectMask), lowPinDirections};
    const FT_STATUS status = writeNow(bytes, sizeof bytes);
    if (status == FT_OK) lowPinValues |= kChipSelectMask;
    return status;
}

FT_STATUS cd2xx::endFrame() {
    if (FT_Write == nullptr || deviceHandle == nullptr) return FT_OK;
    FT_STATUS status = flushWrites();
    if (status == FT_OK) status = catchUp();
    if (status != FT_OK || (lowPinValues & kChipSelectMask) != 0) return status;
    status = abandonFrame();
    if (status == FT_OK) {
        commandAbandoned = true;
    } else {
        markOutOfStep();
    }
    return status;
}

FT_STATUS cd2xx::restoreClockAndPins() {
    // After the bit-mode reset divide-by-5 is on again and the pins are inputs.
    lowPinValues |= kChipSelectMask;
    std::vector<std::uint8_t> bytes;
    if (!clockDivideBy5) bytes.push_back(kDivideBy5Off);
    bytes.insert(bytes.end(), {kSetClockDivisor, static_cast<std::uint8_t>(clockDivisor & 0xFF),
                               static_cast<std::uint8_t>(clockDivisor >> 8), kSetLowGpio, lowPinValues,
                               lowPinDirections});
    return writeNow(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

FT_STATUS cd2xx::setGpioPin(std::uint8_t command, std::uint8_t& values,
                            std::uint8_t& directions, std::uint8_t pin, std::uint8_t level,
                            std::uint8_t direction) {
    if (pin > kHighestPin || level > 1 || direction > 1) return FT_INVALID_PARAMETER;
    // A resynchronisation raises chip select in the cache: it must happen before the
    // cache gives the bytes, or they would lower it again.
    if (FT_Write != nullptr && deviceHandle != nullptr) catchUp();
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << pin);
    // The cache keeps the new levels even if the write fails, so the next write
    // sends them again.
    setBit(values, mask, level != 0);
    setBit(directions, mask, direction != 0);
    const std::uint8_t bytes[] = {command, values, directions};
    std::uint32_t written = 0;
    return rawWrite(bytes, sizeof bytes, written);
}

FT_STATUS cd2xx::setGpioByte(std::uint8_t command, std::uint8_t& values,
                             std::uint8_t& directions, std::uint8_t value,
                             std::uint8_t direction) {
    const std::uint8_t bytes[] = {command, value, direction};
    std::uint32_t written = 0;
    const FT_STATUS status = rawWrite(bytes, sizeof bytes, written);
    if (status != FT_OK) return status;
    if (written != sizeof bytes) return FT_IO_ERROR;
    values = value;
    directions = direction;
    return FT_OK;
}

FT_STATUS cd2xx::setLowPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction) {
    return setGpioPin(kSetLowGpio, lowPinValues, lowPinDirections, pin, level, direction);
}

FT_STATUS cd2xx::setHighPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction) {
    return setGpioPin(kSetHighGpio, highPinValues, highPinDirections, pin, level, direction);
}

FT_STATUS cd2xx::setLowByte(std::uint8_t value, std::uint8_t direction) {
    return setGpioByte(kSetLowGpio, lowPinValues, lowPinDirections, value, direction);
}

FT_STATUS cd2xx::setHighByte(std::uint8_t value, std::uint8_t direction) {
    return setGpioByte(kSetHighGpio, highPinValues, highPinDirections, value, direction);
}
