#include "engine/spi_bus.h"

#include <algorithm>

#include <wx/utils.h>

namespace {

// MPSSE commands.
constexpr std::uint8_t kClockBytesOutFallingEdge = 0x11;
constexpr std::uint8_t kClockBytesInRisingEdge = 0x20;
constexpr std::uint8_t kClockBitsOut = 0x13;  // one bit out on the falling edge: length byte 0
constexpr std::uint8_t kOneBit = 0x00;
constexpr std::uint8_t kSetLowGpio = 0x80;
constexpr std::uint8_t kSetHighGpio = 0x82;
constexpr std::uint8_t kSetClockDivisor = 0x86;
constexpr std::uint8_t kSendImmediate = 0x87;
constexpr std::uint8_t kDivideBy5Off = 0x8A;
constexpr std::uint8_t kDivideBy5On = 0x8B;
constexpr std::uint8_t kClockBytesNoData = 0x8F;
constexpr std::uint64_t kBaseClockHz = 60000000;
constexpr std::uint64_t kDivideBy5 = 5;
constexpr std::uint64_t kMillisecondsPerSecond = 1000;
constexpr std::uint32_t kMaxTransfer = 65536;  // what one data command's length field reaches
constexpr int kBitsPerByte = 8;

// Divisor 0 with the power-on divide-by-5: 12 MHz / 2 = 6 MHz SPI clock.
constexpr std::uint16_t kSpiClockDivisor = 0;
// Divide-by-5 off and divisor 0: 60 MHz / 2 = 30 MHz. The flash reads with 0x03 up to 54 MHz.
constexpr bool kFastDivideBy5 = false;
constexpr std::uint16_t kFastDivisor = 0;

// The module's wiring on ADBUS: clock (0), data out (1), data in (2), chip select (3),
// the control line (7).
constexpr std::uint8_t kChipSelectPin = 3;
constexpr std::uint8_t kControlPin = 7;
constexpr std::uint8_t kChipSelectMask = 1u << kChipSelectPin;
constexpr std::uint8_t kOutput = 1;
constexpr std::uint8_t kHighestPin = 7;
// At rest: clock low, data out high, chip select low, control line high.
constexpr std::uint8_t kInitialLowValues = 0xF2;
// Outputs: clock, data out, chip select, control line.
constexpr std::uint8_t kInitialLowDirections = 0x8B;

bool lengthEncodable(std::uint32_t length) {
    return length >= 1 && length <= kMaxTransfer;
}

std::uint8_t lengthLow(std::uint32_t length) {
    return static_cast<std::uint8_t>((length - 1) & 0xFF);
}

std::uint8_t lengthHigh(std::uint32_t length) {
    return static_cast<std::uint8_t>(((length - 1) >> 8) & 0xFF);
}

void setBit(std::uint8_t& byte, std::uint8_t mask, bool on) {
    byte = on ? (byte | mask) : (byte & ~mask);
}

}  // namespace

// Clock and pins.

SpiBus::SpiBus(cd2xx& channel) : channel(channel) {
    writer.checkBeforeWrites([this] { return catchUp(); });
}

FT_STATUS SpiBus::InitSPI() {
    const std::uint8_t clock[] = {kSetClockDivisor, kSpiClockDivisor & 0xFF, (kSpiClockDivisor >> 8) & 0xFF};
    std::uint32_t written = 0;
    FT_STATUS status = writer.write(clock, sizeof clock, written);
    if (status != FT_OK) return status;
    clockDivideBy5 = true;  // as InitMPSSE's bit-mode reset left it
    clockDivisor = kSpiClockDivisor;
    const std::uint8_t pins[] = {kSetLowGpio, kInitialLowValues, kInitialLowDirections};
    status = writer.write(pins, sizeof pins, written);
    if (status != FT_OK) return status;
    if (written != sizeof pins) return FT_IO_ERROR;
    lowValues = kInitialLowValues;
    lowDirections = kInitialLowDirections;
    return FT_OK;
}

FT_STATUS SpiBus::useFastClock() {
    const std::uint8_t bytes[] = {kFastDivideBy5 ? kDivideBy5On : kDivideBy5Off, kSetClockDivisor,
                                  static_cast<std::uint8_t>(kFastDivisor & 0xFF),
                                  static_cast<std::uint8_t>(kFastDivisor >> 8)};
    std::uint32_t written = 0;
    const FT_STATUS status = writer.write(bytes, sizeof bytes, written);
    if (status == FT_OK) {
        clockDivideBy5 = kFastDivideBy5;
        clockDivisor = kFastDivisor;
    }
    return status;
}

FT_STATUS SpiBus::chipSelectLow() {
    return setLowPin(kChipSelectPin, 0, kOutput);
}

FT_STATUS SpiBus::chipSelectHigh() {
    return setLowPin(kChipSelectPin, 1, kOutput);
}

FT_STATUS SpiBus::controlPinHigh() {
    return setLowPin(kControlPin, 1, kOutput);
}

FT_STATUS SpiBus::controlPinLow() {
    return setLowPin(kControlPin, 0, kOutput);
}

void SpiBus::pulseChipSelect() {
    chipSelectLow();
    writer.flush();  // the pause must come after chip select really went low
    wxMilliSleep(static_cast<unsigned long>(pulseLength.count()));
    chipSelectHigh();
}

FT_STATUS SpiBus::setGpioPin(std::uint8_t command, std::uint8_t& values, std::uint8_t& directions, std::uint8_t pin,
                             std::uint8_t level, std::uint8_t direction) {
    if (pin > kHighestPin || level > 1 || direction > 1) return FT_INVALID_PARAMETER;
    // A resynchronisation raises chip select in the cache: it must happen before the
    // cache gives the bytes, or they would lower it again.
    if (channel.writable() && channel.isOpen()) catchUp();
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << pin);
    // The cache keeps the new levels even if the write fails, so the next write
    // sends them again.
    setBit(values, mask, level != 0);
    setBit(directions, mask, direction != 0);
    const std::uint8_t bytes[] = {command, values, directions};
    std::uint32_t written = 0;
    return writer.write(bytes, sizeof bytes, written);
}

FT_STATUS SpiBus::setLowPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction) {
    return setGpioPin(kSetLowGpio, lowValues, lowDirections, pin, level, direction);
}

FT_STATUS SpiBus::setHighPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction) {
    return setGpioPin(kSetHighGpio, highValues, highDirections, pin, level, direction);
}

// Frames.

FT_STATUS SpiBus::transfer(std::initializer_list<SpiFrame> frames, std::size_t* failedAt) {
    std::size_t position = 0;
    for (const SpiFrame& frame : frames) {
        const FT_STATUS status = sendFrame(frame);
        if (status != FT_OK) {
            if (failedAt != nullptr) *failedAt = position;
            return status;
        }
        ++position;
    }
    return FT_OK;
}

FT_STATUS SpiBus::openFrame(const SpiFrame& frame) {
    // Without chip select low the flash would ignore the command, and a read would
    // see the floating data line: a failure here is the command's.
    FT_STATUS status = chipSelectLow();
    if (status == FT_OK) status = WriteBytes(&frame.code, 1);
    // Most significant byte first; with three, bits 31-24 are not sent.
    for (int i = frame.addressBytes - 1; i >= 0 && status == FT_OK; --i) {
        const auto byte = static_cast<std::uint8_t>(frame.address >> (kBitsPerByte * i));
        status = WriteBytes(&byte, 1);
    }
    return status;
}

FT_STATUS SpiBus::sendFrame(const SpiFrame& frame) {
    FT_STATUS status = openFrame(frame);
    if (status != FT_OK && frame.inLength > 0) return status;
    if (status == FT_OK && frame.outLength > 0) status = WriteBytes(frame.out, frame.outLength);
    if (status == FT_OK && frame.inLength > 0) status = ReadBytes(frame.in, frame.inLength);
    if (status == FT_OK && frame.laterReads > 0) status = shortCommand(kClockBytesInRisingEdge, frame.laterReads);
    // The command's own status, or the failure to raise chip select.
    const FT_STATUS raised = chipSelectHigh();
    return status != FT_OK ? status : raised;
}

FT_STATUS SpiBus::endFrame() {
    if (!channel.writable() || !channel.isOpen()) return FT_OK;
    FT_STATUS status = writer.flush();
    if (status == FT_OK) status = catchUp();
    if (status != FT_OK || (lowValues & kChipSelectMask) != 0) return status;
    status = abandonFrame();
    if (status == FT_OK) {
        commandAbandoned = true;
    } else {
        channel.markOutOfStep();
    }
    return status;
}

bool SpiBus::takeAbandonedCommand() {
    const bool abandoned = commandAbandoned;
    commandAbandoned = false;
    return abandoned;
}

// Data.

FT_STATUS SpiBus::WriteBytes(const std::uint8_t* bytes, std::uint32_t length) {
    if (!lengthEncodable(length)) return FT_INVALID_PARAMETER;
    const std::uint8_t header[] = {kClockBytesOutFallingEdge, lengthLow(length), lengthHigh(length)};
    std::uint32_t written = 0;
    FT_STATUS status = writer.write(header, sizeof header, written);
    if (status != FT_OK) {
        channel.logMessage("WriteBytes 1 failed with : " + wxString::Format(" %x", status));
        // Without its header the data would be taken for MPSSE commands.
        return status;
    }
    if (written < sizeof header) return FT_OTHER_ERROR;
    status = writer.write(bytes, length, written);
    if (status != FT_OK) {
        channel.logMessage("WriteBytes 2 failed with : " + wxString::Format(" %x", status));
        return status;
    }
    if (written < length) return FT_OTHER_ERROR;
    return FT_OK;
}

FT_STATUS SpiBus::ReadBytes(std::uint8_t* buffer, std::uint32_t length) {
    if (!lengthEncodable(length)) return FT_INVALID_PARAMETER;
    const std::uint8_t command[] = {kClockBytesInRisingEdge, lengthLow(length), lengthHigh(length), kSendImmediate};
    std::uint32_t written = 0;
    const FT_STATUS commandStatus = writer.write(command, sizeof command, written);
    if (commandStatus != FT_OK) {
        channel.logMessage("WriteBytes 1 failed with : " + wxString::Format(" %x", commandStatus));
        // No answer can come for a command that did not go out whole.
        return commandStatus;
    }
    if (written < sizeof command) return FT_OTHER_ERROR;
    return writer.collect(buffer, length);
}

FT_STATUS SpiBus::shortCommand(std::uint8_t code, std::uint32_t length) {
    if (!lengthEncodable(length)) return FT_INVALID_PARAMETER;
    const std::uint8_t command[] = {code, lengthLow(length), lengthHigh(length)};
    std::uint32_t written = 0;
    return writer.write(command, sizeof command, written);
}

FT_STATUS SpiBus::queueIdleClocks(std::uint32_t bytes) {
    return shortCommand(kClockBytesNoData, bytes);
}

FT_STATUS SpiBus::queuePause(std::chrono::milliseconds pause) {
    // 60 MHz / ((1 + divisor) * 2), a fifth of it with divide-by-5.
    const std::uint64_t hertz = kBaseClockHz / (clockDivideBy5 ? kDivideBy5 : 1) / ((1u + clockDivisor) * 2u);
    std::uint64_t bytes = hertz * static_cast<std::uint64_t>(pause.count()) / kMillisecondsPerSecond / kBitsPerByte;
    for (FT_STATUS status = FT_OK; bytes > 0; bytes -= std::min<std::uint64_t>(bytes, kMaxTransfer)) {
        status = queueIdleClocks(static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, kMaxTransfer)));
        if (status != FT_OK) return status;
    }
    return FT_OK;
}

// Getting back in step.

void SpiBus::reset() {
    writer.reset();
    commandAbandoned = false;
}

FT_STATUS SpiBus::catchUp() {
    return channel.isOutOfStep() ? resynchronise() : FT_OK;
}

FT_STATUS SpiBus::resynchronise() {
    // The purge drops a half-received MPSSE command. Chip select must then rise off a
    // byte boundary, so that the flash drops its command too, before the bit-mode
    // reset lets the pins float and chip select is pulled high.
    FT_STATUS status = channel.purgeBoth();
    if (status == FT_OK) status = abandonFrame();
    if (status == FT_OK) status = channel.restartMpsse();
    if (status == FT_OK) status = restoreClockAndPins();
    if (status == FT_OK) {
        channel.markInStep();
        commandAbandoned = true;
    }
    return status;
}

FT_STATUS SpiBus::abandonFrame() {
    // With chip select low, one more clock leaves the flash in the middle of a byte;
    // raising chip select then makes it drop the command. With chip select high the
    // clock reaches nothing.
    const std::uint8_t bytes[] = {kClockBitsOut, kOneBit, 0x00, kSetLowGpio,
                                  static_cast<std::uint8_t>(lowValues | kChipSelectMask), lowDirections};
    const FT_STATUS status = channel.writeNow(bytes, sizeof bytes);
    if (status == FT_OK) lowValues |= kChipSelectMask;
    return status;
}

FT_STATUS SpiBus::restoreClockAndPins() {
    // After the bit-mode reset divide-by-5 is on again and the pins are inputs.
    lowValues |= kChipSelectMask;
    std::vector<std::uint8_t> bytes;
    if (!clockDivideBy5) bytes.push_back(kDivideBy5Off);
    bytes.insert(bytes.end(), {kSetClockDivisor, static_cast<std::uint8_t>(clockDivisor & 0xFF),
                               static_cast<std::uint8_t>(clockDivisor >> 8), kSetLowGpio, lowValues, lowDirections});
    return channel.writeNow(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}
